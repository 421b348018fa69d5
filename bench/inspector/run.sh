#!/usr/bin/env bash
# Inspector benchmark: builds the client in Release twice, with the exchange capture (build-release/)
# and without it (build-release-nocapture/, -DTULVEX_CAPTURE=OFF), serves 100 B and 1 MiB files with
# nginx on loopback, and runs inspector-bench: relayed small GETs with and without the capture, and the
# memory of a tunnel whose ring is full. Extra arguments go to inspector-bench (--seconds, --rounds).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-release
off=build-release-nocapture
cmake --preset release >/dev/null
cmake --build "$build" --target tulvex-bridge inspector-bench -j2 >/dev/null
cmake -S . -B "$off" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTULVEX_SHELL=OFF -DTULVEX_TESTS=OFF \
  -DTULVEX_BENCH=OFF -DTULVEX_CAPTURE=OFF >/dev/null
cmake --build "$off" --target tulvex-bridge -j2 >/dev/null

# shellcheck source=bench/lib.sh
source bench/lib.sh

mkdir -p "$work/www"
head -c 100 /dev/urandom >"$work/www/small"
head -c $((1 << 20)) /dev/urandom >"$work/www/1m"
start_nginx 1024

"$build/bench/inspector-bench" --bridge "$build/tulvex-bridge" --bridge-off "$off/tulvex-bridge" \
  --nginx-port "$nginx_port" "$@"
