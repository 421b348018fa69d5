#!/usr/bin/env bash
# Builds the codec benchmark in Release and prints body throughput of our codec against Boost.JSON's
# DOM for each case, measured in the same run. Extra arguments go to the benchmark binary
# (for example --benchmark_filter=1048576 or --benchmark_repetitions=3).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTULVEX_SHELL=OFF -DTULVEX_TESTS=OFF \
  -DTULVEX_BENCH=ON >/dev/null
cmake --build "$build" --target codec-bench -j2 >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/codec-bench" --benchmark_out="$out" --benchmark_out_format=json "$@" >&2
python3 - "$out" <<'PY'
import json, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
rate = {}
for b in runs:
    rate.setdefault(b["name"].split("/repeats")[0], []).append(b["bytes_per_second"])
best = {k: max(v) for k, v in rate.items()}
print(f"{'case':<24}{'ours MB/s':>12}{'dom MB/s':>12}{'ours/dom':>10}   (portable, scalar MB/s)")
for name, ours in best.items():
    op, codec, data, size = name.split("/")
    if codec != "ours":
        continue
    dom = best.get(f"{op}/dom/{data}/{size}")
    extra = ""
    if op == "decode":
        p = best.get(f"decode-body/portable/{data}/{size}")
        s = best.get(f"decode-body/scalar/{data}/{size}")
        if p and s:
            extra = f"   ({p / 1e6:.0f}, {s / 1e6:.0f})"
    case = f"{op} {data} {size}"
    ratio = f"{ours / dom:.1f}x" if dom else "-"
    print(f"{case:<24}{ours / 1e6:>12.0f}{(dom or 0) / 1e6:>12.0f}{ratio:>10}{extra}")
PY
