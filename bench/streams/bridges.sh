#!/usr/bin/env bash
# Two builds of the client side by side on small GETs: public HTTP clients -> one `tulvex-server --streams`
# -> tulvex-bridge A (tunnel "a") or B (tunnel "b") -> nginx. The rows of `run.sh` for 100-byte GETs at 1
# and 16 keep-alive clients, in alternating rounds (A, B, A, B, ...) so that the machine's load falls on
# both alike; prints every round and the medians (requests/s, and the bridge's CPU per request), with the
# load average before and after.
# Usage: bench/streams/bridges.sh BRIDGE_A BRIDGE_B
# Environment: ROUNDS (default 5), SECONDS_PER_RUN (default 3); the server and the load generator come
# from build-server-bench (built as `run.sh` builds it).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$root/build-server-bench
bridge_a=$(realpath "$1")
bridge_b=$(realpath "$2")
rounds=${ROUNDS:-5}
per_run=${SECONDS_PER_RUN:-3}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTULVEX_SHELL=OFF -DTULVEX_TESTS=OFF \
  -DTULVEX_BENCH=ON >/dev/null
cmake --build "$build" --target tulvex-server server-load -j2 >/dev/null

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
ulimit -n "$(ulimit -Hn)"

mkdir -p "$work/www"
head -c 100 /dev/urandom >"$work/www/small"
start_nginx 4096 "keepalive_requests 1000000;"

tunnel_port=$(free_port)
http_port=$(free_port)
"$build/tulvex-server" --domain bench.test --tunnel-listen 127.0.0.1:$tunnel_port \
  --http-listen 127.0.0.1:$http_port --quiet --streams >"$work/server.log" 2>&1 &
pids+=($!)
wait_port "$tunnel_port"

start_bridge() {  # name binary
  mkfifo "$work/bridge-$1-in"
  /usr/bin/python3 bench/server/bridge_tunnel.py "$2" "ws://127.0.0.1:$tunnel_port" "$nginx_port" "$1" \
    <"$work/bridge-$1-in" >"$work/bridge-$1.out" &
  pids+=($!)
  eval "exec {fd}>\"$work/bridge-$1-in\""
  for _ in $(seq 100); do grep -q ready "$work/bridge-$1.out" 2>/dev/null && break; sleep 0.1; done
  grep -q ready "$work/bridge-$1.out"
  bridge_pid[$1]=$(pgrep -P "$!")
}
declare -A bridge_pid
start_bridge a "$bridge_a"
start_bridge b "$bridge_b"

load() {  # subdomain connections: prints "rps failures"
  "$build/bench/server-load" --port "$http_port" --host "$1.bench.test" --path /small --connections "$2" \
    --seconds "$per_run" | sed -E 's/.*rps=([0-9.]+) mbps=([0-9.]+) failures=([0-9]+).*/\1 \3/'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
declare -A all cpu
for round in $(seq "$rounds"); do
  line="round $round:"
  for c in 1 16; do
    for name in a b; do
      t0=$(ticks "${bridge_pid[$name]}")
      read -r r f < <(load "$name" "$c")
      t1=$(ticks "${bridge_pid[$name]}")
      [[ $f = 0 ]] || echo "$name c=$c: $f failures" >&2
      us=$(python3 -c "print(round(($t1 - $t0) / $hz * 1e6 / max(1, $r * $per_run)))")
      all[$name,$c]+="$r "
      cpu[$name,$c]+="$us "
      line+=" $name/c$c=$r (${us} us)"
    done
  done
  echo "$line"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
median() { python3 -c "import statistics, sys; print(round(statistics.median(map(float, sys.argv[1:]))))" $1; }
echo
echo "| bridge | small GETs/s, 1 client | 16 clients | bridge CPU per GET (us), 1 client | 16 clients |"
echo "|---|---:|---:|---:|---:|"
echo "| A $1 | $(median "${all[a,1]}") | $(median "${all[a,16]}") | $(median "${cpu[a,1]}") | $(median "${cpu[a,16]}") |"
echo "| B $2 | $(median "${all[b,1]}") | $(median "${all[b,16]}") | $(median "${cpu[b,1]}") | $(median "${cpu[b,16]}") |"
ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}x')" "$1" "$2"; }
echo
echo "B / A: 1 client $(ratio "$(median "${all[b,1]}")" "$(median "${all[a,1]}")"), 16 clients $(ratio "$(median "${all[b,16]}")" "$(median "${all[a,16]}")")"
