#!/usr/bin/env bash
# TCP tunnel benchmark: public TCP clients -> tulvex-server (--tcp-ports) -> tulvex-bridge -> a local
# service. redis-benchmark (50 clients; PING, SET, GET) through the tunnel against redis-server directly,
# raw MB/s each way (1 GiB), and the memory of the server and of the bridge per open tcp connection (1000
# connections held open). Prints the figures of one run; goals are reported, never asserted.
# Environment: BUILD (a build folder that has tulvex-server and tulvex-bridge; default: a Release build in
# build-server-bench), REQUESTS (redis-benchmark requests per test, default 200000), CONNECTIONS (1000).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${BUILD:-$root/build-server-bench}
if [[ -z ${BUILD:-} ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTULVEX_SHELL=OFF -DTULVEX_TESTS=OFF \
    -DTULVEX_BENCH=ON >/dev/null
  cmake --build "$build" --target tulvex-server tulvex-bridge -j2 >/dev/null
fi
ulimit -n "$(ulimit -Hn)"
exec /usr/bin/python3 bench/tcp/tcp_bench.py "$build" "${REQUESTS:-200000}" "${CONNECTIONS:-1000}"
