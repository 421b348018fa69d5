#!/usr/bin/env bash
# Streams benchmark: public HTTP clients -> tulvex-server -> tulvex-bridge -> nginx, the streams extension
# (`--streams`, the default) against the buffered relay (a second server with `--no-streams`) in the same
# run. 1 MiB GETs in MB/s of body, small GETs/s at 1 and 16 keep-alive clients, and one 1 GiB download
# (MB/s, the peak RSS of the server and of the bridge); then, through the streams server only, WebSocket
# echo and SSE latency against the same services reached directly, and a 1 GiB upload
# (bench/streams/live.py).
# The configurations (and OpenSSH's `ssh -R` where it is installed) alternate in rounds; the medians and
# ranges are printed, with the load average. Goals are reported, never asserted.
# Environment: SECONDS_PER_RUN (default 5), ROUNDS (default 5).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$root/build-server-bench
per_run=${SECONDS_PER_RUN:-5}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTULVEX_SHELL=OFF -DTULVEX_TESTS=OFF \
  -DTULVEX_BENCH=ON >/dev/null
cmake --build "$build" --target tulvex-server tulvex-bridge server-load -j2 >/dev/null

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
ulimit -n "$(ulimit -Hn)"

# nginx with a 100-byte, a 1 MiB and a 1 GiB file (sparse: nothing of it is on disk).
mkdir -p "$work/www"
head -c 100 /dev/urandom >"$work/www/small"
head -c $((1 << 20)) /dev/urandom >"$work/www/1m"
truncate -s 1G "$work/www/1g"
start_nginx 4096 "keepalive_requests 1000000;"

# start_pair NAME [SERVER OPTION...]: a tulvex-server and the real client holding one tunnel "app" to
# nginx. Sets http_port[NAME], server_pid[NAME] and bridge_pid[NAME].
declare -A http_port tunnel_port_of server_pid bridge_pid
start_pair() {
  local name=$1
  shift
  local tunnel_port
  tunnel_port=$(free_port)
  tunnel_port_of[$name]=$tunnel_port
  http_port[$name]=$(free_port)
  "$build/tulvex-server" --domain bench.test --tunnel-listen 127.0.0.1:$tunnel_port \
    --http-listen 127.0.0.1:${http_port[$name]} --quiet "$@" >"$work/server-$name.log" 2>&1 &
  server_pid[$name]=$!
  pids+=($!)
  wait_port "$tunnel_port"
  mkfifo "$work/bridge-$name-in"
  /usr/bin/python3 bench/server/bridge_tunnel.py "$build/tulvex-bridge" "ws://127.0.0.1:$tunnel_port" \
    "$nginx_port" app <"$work/bridge-$name-in" >"$work/bridge-$name.out" &
  pids+=($!)
  local helper=$!
  eval "exec {fd}>\"$work/bridge-$name-in\""
  for _ in $(seq 100); do grep -q ready "$work/bridge-$name.out" 2>/dev/null && break; sleep 0.1; done
  grep -q ready "$work/bridge-$name.out"
  bridge_pid[$name]=$(pgrep -P "$helper")
}
start_pair buffered --no-streams
start_pair streams --streams

load() {  # port path connections: prints "rps mbps failures"
  "$build/bench/server-load" --port "$1" --host app.bench.test --path "$2" --connections "$3" \
    --seconds "$per_run" | sed -E 's/.*rps=([0-9.]+) mbps=([0-9.]+) failures=([0-9]+).*/\1 \2 \3/'
}
hwm() { awk '/VmHWM/ {print int($2 / 1024)}' "/proc/$1/status"; }
rss() { awk '/VmRSS/ {print int($2 / 1024)}' "/proc/$1/status"; }

# OpenSSH's `ssh -R` to the same nginx, measured in the same rounds (its row is left out where OpenSSH is
# not installed).
names=(buffered streams)
if start_ssh_forward "$nginx_port"; then
  http_port[ssh]=$ssh_fwd_port
  names+=(ssh)
fi

# Rounds: every configuration once per round, the order reversed every other round, so that a quiet or
# busy moment of the machine falls on all of them alike; the figures are the rounds' medians.
rounds=${ROUNDS:-5}
declare -A samples
add() { samples[$1]="${samples[$1]:-} $2"; }
measure() {  # name: one round's figures of one configuration
  local name=$1 r m f c
  for c in 1 16; do
    read -r r _ f < <(load "${http_port[$name]}" /small "$c")
    add "$name,rps$c" "$r"
    [[ $f = 0 ]] || echo "$name small c=$c: $f failures" >&2
  done
  read -r _ m f < <(load "${http_port[$name]}" /1m 1)
  add "$name,mbps" "$m"
  [[ $f = 0 ]] || echo "$name 1 MiB: $f failures" >&2
  # The 1 GiB download: its speed, and for our two the growth of the peak RSS over the resident size.
  local s0=0 b0=0 out code size speed
  if [[ $name != ssh ]]; then s0=$(rss "${server_pid[$name]}") b0=$(rss "${bridge_pid[$name]}"); fi
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' \
    -H "Host: app.bench.test" "http://127.0.0.1:${http_port[$name]}/1g")
  read -r code size speed <<<"$out"
  if [[ $code = 200 && $size = $((1 << 30)) ]]; then
    add "$name,big" "$(python3 -c "print(round($speed / 1e6))")"
  else
    echo "$name 1 GiB: status $code, $size bytes" >&2
  fi
  if [[ $name != ssh ]]; then
    add "$name,rss_server" $(($(hwm "${server_pid[$name]}") - s0))
    add "$name,rss_bridge" $(($(hwm "${bridge_pid[$name]}") - b0))
  fi
}
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $rounds rounds of ${per_run} s per figure"
for ((round = 0; round < rounds; round++)); do
  order=("${names[@]}")
  if ((round % 2)); then
    order=()
    for ((k = ${#names[@]} - 1; k >= 0; k--)); do order+=("${names[k]}"); done
  fi
  for name in "${order[@]}"; do measure "$name"; done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# median KEY: the median of the samples, with their range ("median (min-max)").
median() {
  python3 -c 'import statistics, sys
xs = [float(x) for x in sys.argv[1:]]
if not xs: print("n/a"); raise SystemExit
m = statistics.median(xs)
print(f"{m:.0f} ({min(xs):.0f}-{max(xs):.0f})")' ${samples[$1]:-}
}
value() { median "$1" | cut -d' ' -f1; }
echo
echo "| relay | small GETs/s, 1 client | small GETs/s, 16 clients | 1 MiB GETs, MB/s | 1 GiB GET, MB/s | peak RSS growth, server / bridge (MiB) |"
echo "|---|---:|---:|---:|---:|---:|"
for name in "${names[@]}"; do
  growth="-"
  [[ $name = ssh ]] || growth="$(value "$name,rss_server") / $(value "$name,rss_bridge")"
  echo "| $name | $(median "$name,rps1") | $(median "$name,rps16") | $(median "$name,mbps") | $(median "$name,big") | $growth |"
done
ratio() {
  python3 -c "import sys
try: a, b = float(sys.argv[1]), float(sys.argv[2])
except ValueError: a = b = 0
print(f'{a/b:.2f}x' if b else 'n/a')" "$1" "$2"
}
echo
echo "medians; streams / buffered: small GETs 1 client $(ratio "$(value streams,rps1)" "$(value buffered,rps1)"), 16 clients $(ratio "$(value streams,rps16)" "$(value buffered,rps16)"), 1 MiB GETs $(ratio "$(value streams,mbps)" "$(value buffered,mbps)"), 1 GiB $(ratio "$(value streams,big)" "$(value buffered,big)")"
if [[ -n ${http_port[ssh]:-} ]]; then
  echo "medians; streams / ssh -R: small GETs 1 client $(ratio "$(value streams,rps1)" "$(value ssh,rps1)"), 16 clients $(ratio "$(value streams,rps16)" "$(value ssh,rps16)"), 1 MiB GETs $(ratio "$(value streams,mbps)" "$(value ssh,mbps)")"
fi
echo "goals: 1 GiB download >= 500 MB/s, peak RSS growth < 64 MiB each"
echo
# WebSocket echo, SSE latency and a 1 GiB upload through the streams server (services of its own).
/usr/bin/python3 bench/streams/live.py "$build/tulvex-bridge" "ws://127.0.0.1:${tunnel_port_of[streams]}" \
  "${http_port[streams]}" bench.test "${server_pid[streams]}"
