#!/usr/bin/env bash
# Cluster benchmark: a private redis-server and three tulvex-server nodes on loopback; the real client
# (tulvex-bridge) holds one tunnel to nginx on node A. Small GETs sent to A (the owner) and to B (which
# forwards every request to A over its pooled connections) in the same run, alternating, at 1 and 16
# keep-alive clients; then Redis round trips per public request in the steady state (B's lookups and
# Redis commands, and every command Redis processed, over a further load through B). Goals are
# reported, never asserted. Environment: SECONDS_PER_RUN (default 5), ROUNDS (default 2).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$root/build-server-bench
per_run=${SECONDS_PER_RUN:-5}
rounds=${ROUNDS:-2}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTULVEX_SHELL=OFF -DTULVEX_TESTS=OFF \
  -DTULVEX_BENCH=ON >/dev/null
cmake --build "$build" --target tulvex-server tulvex-bridge server-load -j2 >/dev/null

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
ulimit -n "$(ulimit -Hn)"

mkdir -p "$work/www"
head -c 100 /dev/urandom >"$work/www/small"
head -c $((1 << 20)) /dev/urandom >"$work/www/1m"
start_nginx 4096 "keepalive_requests 1000000;"

# Redis of our own: loopback, no persistence.
redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no >"$work/redis.log" 2>&1 &
pids+=($!)
wait_port "$redis_port"

printf 'bench-secret-%s\n' "$RANDOM$RANDOM" >"$work/secret"
declare -A http metrics
for n in a b c; do
  tunnel=$(free_port) http[$n]=$(free_port) metrics[$n]=$(free_port) internal=$(free_port)
  [[ $n = a ]] && tunnel_a=$tunnel
  "$build/tulvex-server" --domain bench.test --tunnel-listen 127.0.0.1:$tunnel --http-listen 127.0.0.1:${http[$n]} \
    --metrics-listen 127.0.0.1:${metrics[$n]} --quiet --cluster "redis://127.0.0.1:$redis_port" \
    --node-address 127.0.0.1:$internal --cluster-secret-file "$work/secret" >"$work/node-$n.log" 2>&1 &
  pids+=($!)
  wait_port "$tunnel"
  wait_port "${metrics[$n]}"
done
for _ in $(seq 100); do grep -q "registry connected" "$work/node-a.log" && break; sleep 0.1; done

mkfifo "$work/bridge-in"
/usr/bin/python3 bench/server/bridge_tunnel.py "$build/tulvex-bridge" "ws://127.0.0.1:$tunnel_a" "$nginx_port" app \
  <"$work/bridge-in" >"$work/bridge.out" &
pids+=($!)
exec 7>"$work/bridge-in"
for _ in $(seq 100); do grep -q ready "$work/bridge.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$work/bridge.out"

# One measurement: prints "requests rps failures".
load() {  # port connections seconds [path]
  "$build/bench/server-load" --port "$1" --host app.bench.test --path "${4:-/small}" --connections "$2" \
    --seconds "$3" | sed -E 's/requests=([0-9]+) .*rps=([0-9.]+) .*mbps=([0-9.]+) .*failures=([0-9]+).*/\1 \2 \4 \3/'
}
metric() {  # node name
  python3 -c "import sys, urllib.request
text = urllib.request.urlopen(sys.argv[1]).read().decode()
print(next(l.split()[1] for l in text.splitlines() if l.split()[0] == sys.argv[2]))" \
    "http://127.0.0.1:${metrics[$1]}/metrics" "$2"
}

# The owner and the forwarding node, alternating, summed over the rounds.
declare -A sum
for c in 1 16; do
  sum[a,$c]=0 sum[b,$c]=0
  for _ in $(seq "$rounds"); do
    for n in a b; do
      read -r _ r f _ < <(load "${http[$n]}" "$c" "$per_run")
      [[ $f = 0 ]] || echo "node $n c=$c: $f failures" >&2
      sum[$n,$c]=$(python3 -c "import sys; print(float(sys.argv[1]) + float(sys.argv[2]))" "${sum[$n,$c]}" "$r")
    done
  done
done
sum[a,1m]=0 sum[b,1m]=0
for _ in $(seq "$rounds"); do
  for n in a b; do
    read -r _ _ f m < <(load "${http[$n]}" 1 "$per_run" /1m)
    [[ $f = 0 ]] || echo "node $n 1 MiB: $f failures" >&2
    sum[$n,1m]=$(python3 -c "import sys; print(float(sys.argv[1]) + float(sys.argv[2]))" "${sum[$n,1m]}" "$m")
  done
done

# Steady state through B: the Redis round trips that requests waited for (owner lookups), B's
# background look-ups of the owner in use, and every command Redis processed (A's renewals included).
redis_total() { redis-cli -p "$redis_port" INFO stats | tr -d '\r' | awk -F: '$1 == "total_commands_processed" {print $2}'; }
# The figures are read while a load runs, a second after it started (owner cached, connections pooled).
load "${http[b]}" 16 $((per_run + 2)) >"$work/steady.out" &
load_pid=$!
sleep 1
forwarded0=$(metric b tulvex_requests_forwarded_total)
lookups0=$(metric b tulvex_cluster_lookups_total)
refreshes0=$(metric b tulvex_cluster_refreshes_total)
commands0=$(metric b tulvex_redis_commands_total)
total0=$(redis_total)
sleep "$per_run"
forwarded1=$(metric b tulvex_requests_forwarded_total)
lookups1=$(metric b tulvex_cluster_lookups_total)
refreshes1=$(metric b tulvex_cluster_refreshes_total)
commands1=$(metric b tulvex_redis_commands_total)
total1=$(redis_total)
wait "$load_pid"
requests=$((forwarded1 - forwarded0))

avg() { python3 -c "import sys; print(f'{float(sys.argv[1]) / int(sys.argv[2]):.1f}')" "$1" "$rounds"; }
echo
echo "| node | small GETs/s, 1 client | small GETs/s, 16 clients | 1 MiB GETs, MB/s |"
echo "|---|---:|---:|---:|"
echo "| A (holds the tunnel) | $(avg "${sum[a,1]}") | $(avg "${sum[a,16]}") | $(avg "${sum[a,1m]}") |"
echo "| B (passes on to A) | $(avg "${sum[b,1]}") | $(avg "${sum[b,16]}") | $(avg "${sum[b,1m]}") |"
echo
for c in 1 16; do
  python3 -c "import sys; r=float(sys.argv[1])/float(sys.argv[2]); print(f'small GETs, {sys.argv[3]} client(s): through B {r:.2f}x through A (goal >= 0.7x: {\"met\" if r >= 0.7 else \"missed\"})')" \
    "${sum[b,$c]}" "${sum[a,$c]}" "$c"
done
# The INFO command between the two readings is one of the commands Redis counted.
python3 -c "
import sys
req, lk, rf, cm, tot = (int(x) for x in sys.argv[1:6])
print(f'steady state through B, {req} requests: {lk} Redis round trips waited for by requests '
      f'({lk / req:.6f} per request; goal 0: {\"met\" if lk == 0 else \"missed\"}); besides, {rf} background '
      f'look-ups of the owner, {cm} Redis commands from B in all ({cm / req:.6f} per request), '
      f'{tot} commands processed by Redis in all ({tot / req:.6f} per request)')
" "$requests" "$((lookups1 - lookups0))" "$((refreshes1 - refreshes0))" "$((commands1 - commands0))" "$((total1 - total0 - 1))"
