#!/usr/bin/env bash
# Builds the whole-run benchmark and prints the time of a whole MTD update
# by the updater against the same steps by hand (flashcp, xz -d or mv,
# cksum), the updater's own peak memory and its CPU time against its
# children's. Run as root. Usage: bench/update/run.sh [REPEATS]
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
build=${VELA_BENCH_BUILD:-$top/build-bench}
command -v flashcp >/dev/null || { echo "flashcp missing: apt-get install mtd-utils" >&2; exit 1; }
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELA_BENCH=ON >/dev/null
ninja -C "$build" whole_run_bench >/dev/null
"$build/bench/update/whole_run_bench" "${1:-2}"
