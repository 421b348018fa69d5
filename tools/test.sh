#!/usr/bin/env bash
# Installs what is missing, checks the C++ layout against .clang-format, builds everything and runs
# every test: the normal build (unit, integration, server, UI and window tests), then the unit,
# hostile-peer and server tests again under AddressSanitizer + UndefinedBehaviorSanitizer. Both halves
# always run and both are reported; any failure fails the whole.
set -uo pipefail
cd "$(dirname "$0")/.."
./tools/setup.sh || exit 1

jobs=$(nproc)
normal=0
./tools/check-format.sh || normal=1
{ cmake --preset default && cmake --build --preset default -j"$jobs" && ctest --preset default; } || normal=1

sanitized=0
{ cmake --preset asan && cmake --build --preset asan -j"$jobs" && ctest --preset asan; } || sanitized=1

echo "normal build and tests: $([ $normal = 0 ] && echo passed || echo FAILED)"
echo "sanitized build and tests: $([ $sanitized = 0 ] && echo passed || echo FAILED)"
exit $((normal | sanitized))
