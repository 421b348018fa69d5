#!/usr/bin/env bash
# Concurrent relay benchmark: a "page" of 30 small resources loaded over 6 keep-alive public connections
# (as a browser does) through tulvex-server and the real client, with the server holding every message to
# the client for D ms (a slow network), and the server offering N = 1 (one request at a time) or N = 16.
# Two local services: nginx serving a 100-byte file, and one that takes 10 ms per request (a development
# server rendering each page). Prints the median time per page and the N = 16 speed-up; goals are
# reported, never asserted. Environment: PAGES (default 30).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$root/build-server-bench
pages=${PAGES:-30}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTULVEX_SHELL=OFF -DTULVEX_TESTS=OFF \
  -DTULVEX_BENCH=ON >/dev/null
cmake --build "$build" --target tulvex-server tulvex-bridge page-load -j2 >/dev/null

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

mkdir -p "$work/www"
head -c 100 /dev/urandom >"$work/www/small"
start_nginx 1024 "keepalive_requests 1000000;"
slow_port=$(free_port)
/usr/bin/python3 bench/concurrency/slow_service.py "$slow_port" 10 >/dev/null &
pids+=($!)
wait_port "$slow_port"

# One page-load measurement through a fresh server and tunnel: prints the median ms per page.
measure() {  # local_port path delay_ms offer
  local tunnel_port http_port server bridge
  tunnel_port=$(free_port)
  http_port=$(free_port)
  "$build/tulvex-server" --domain bench.test --tunnel-listen 127.0.0.1:$tunnel_port \
    --http-listen 127.0.0.1:$http_port --quiet --no-streams --delay-outgoing-ms "$3" --max-concurrent-per-tunnel "$4" \
    >"$work/server.log" 2>&1 &
  server=$!
  wait_port "$tunnel_port"
  rm -f "$work/bridge-in" && mkfifo "$work/bridge-in"
  /usr/bin/python3 bench/server/bridge_tunnel.py "$build/tulvex-bridge" "ws://127.0.0.1:$tunnel_port" "$1" app \
    <"$work/bridge-in" >"$work/bridge.out" &
  bridge=$!
  exec 7>"$work/bridge-in"
  for _ in $(seq 100); do grep -q ready "$work/bridge.out" 2>/dev/null && break; sleep 0.1; done
  local line
  line=$("$build/bench/page-load" --port "$http_port" --host app.bench.test --path "$2" --connections 6 \
    --resources 30 --pages "$pages")
  exec 7>&-
  kill "$server" "$bridge" 2>/dev/null || true
  wait "$server" "$bridge" 2>/dev/null || true
  [[ $line =~ failures=0 ]] || echo "D=$3 N=$4 $2: $line" >&2
  sed -E 's/.*median_ms=([0-9.]+).*/\1/' <<<"$line"
}

ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}x')" "$1" "$2"; }
declare -A ms
echo "| local service | D (ms) | N = 1: ms per page | N = 16: ms per page | N = 16 speed-up |"
echo "|---|---:|---:|---:|---:|"
for service in nginx slow10; do
  case $service in
    nginx) port=$nginx_port path=/small name="nginx, 100 B file" ;;
    slow10) port=$slow_port path=/page name="10 ms per request" ;;
  esac
  for d in 0 10 20; do
    for n in 1 16; do ms[$service,$d,$n]=$(measure "$port" "$path" "$d" "$n"); done
    echo "| $name | $d | ${ms[$service,$d,1]} | ${ms[$service,$d,16]} | $(ratio "${ms[$service,$d,1]}" "${ms[$service,$d,16]}") |"
  done
done
echo
goal() { python3 -c "import sys; print('met' if float(sys.argv[1]) >= float(sys.argv[2]) else 'missed')" "$1" "$2"; }
for service in nginx slow10; do
  r=$(ratio "${ms[$service,20,1]}" "${ms[$service,20,16]}")
  echo "$service, D = 20 ms: N = 16 is ${r} faster (goal >= 5x: $(goal "${r%x}" 5))"
  r=$(ratio "${ms[$service,0,1]}" "${ms[$service,0,16]}")
  echo "$service, D = 0: N = 16 is ${r} as fast (goal: no slower, >= 0.95x: $(goal "${r%x}" 0.95))"
done
