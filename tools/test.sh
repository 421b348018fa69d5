#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the normal build (unit, integration,
# UI and window tests), then the unit tests and the hostile-peer tests again under AddressSanitizer +
# UndefinedBehaviorSanitizer. Both halves always run and both are reported; any failure fails the whole.
set -uo pipefail
cd "$(dirname "$0")/.."
./tools/setup.sh || exit 1

jobs=$(nproc)
normal=0
{ cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  cmake --build build -j"$jobs" &&
  ctest --test-dir build --output-on-failure -j1; } || normal=1

sanitized=0
{ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTULVEX_SANITIZE=ON -DTULVEX_SHELL=OFF \
    -DTULVEX_BENCH=OFF &&
  cmake --build build-asan -j"$jobs" &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -L unit; } || sanitized=1

echo "normal build and tests: $([ $normal = 0 ] && echo passed || echo FAILED)"
echo "sanitized build and tests: $([ $sanitized = 0 ] && echo passed || echo FAILED)"
exit $((normal | sanitized))
