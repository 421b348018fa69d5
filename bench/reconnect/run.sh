#!/usr/bin/env bash
# Staying connected: how fast a tunnel is back after its server restarts, how soon a silently cut link is
# noticed on both sides, and how fast a client that slept takes its name back (bench/reconnect/measure.py
# says how). Prints the figures of one run; goals are reported, never asserted.
# Environment: RUNS (restarts measured per kind, default 5); BUILD_DIR (a build folder that already holds
# tulvex-server and tulvex-bridge; by default the Release build in build-server-bench/ is made).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${BUILD_DIR:-$root/build-server-bench}
if [[ -z ${BUILD_DIR:-} ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTULVEX_SHELL=OFF -DTULVEX_TESTS=OFF \
    -DTULVEX_BENCH=ON >/dev/null
  cmake --build "$build" --target tulvex-server tulvex-bridge -j2 >/dev/null
fi
exec /usr/bin/python3 bench/reconnect/measure.py "$build" "${RUNS:-5}"
