#!/usr/bin/env bash
# Installs what is missing, checks the C++ layout against .clang-format, builds everything and runs
# every test: the normal build (unit, integration, server, UI and window tests), then the unit,
# hostile-peer and server tests again under AddressSanitizer + UndefinedBehaviorSanitizer. Both halves
# always run and both are reported; any failure fails the whole.
#
# The tests spend most of their time waiting on sockets, timers and browsers (a run of the normal
# tests keeps about a fifth of two cores busy), so the sanitized half is built and tested beside them,
# its compiler at a lower priority so that it takes only the time the tests leave idle.
set -uo pipefail
cd "$(dirname "$0")/.."
./tools/setup.sh || exit 1

jobs=$(nproc)
normal=0
./tools/check-format.sh || normal=1
built=0
{ cmake --preset default && cmake --build --preset default -j"$jobs"; } && built=1 || normal=1

mkdir -p build-asan
sanitized_log=build-asan/test-run.log
(
  { cmake --preset asan && nice -n 15 cmake --build --preset asan -j"$jobs" && ctest --preset asan; } \
    >"$sanitized_log" 2>&1
) &
sanitized_run=$!

if [ $built = 1 ]; then
  ctest --preset default || normal=1
fi

sanitized=0
wait $sanitized_run || sanitized=1
echo "---- sanitized build and tests ($sanitized_log) ----"
if [ $sanitized = 0 ]; then
  # The build's lines are many and alike; the test summary is what matters when all went well.
  grep -v '^\[[0-9]*/[0-9]*\] ' "$sanitized_log"
else
  cat "$sanitized_log"
fi

echo "normal build and tests: $([ $normal = 0 ] && echo passed || echo FAILED)"
echo "sanitized build and tests: $([ $sanitized = 0 ] && echo passed || echo FAILED)"
exit $((normal | sanitized))
