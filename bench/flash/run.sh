#!/usr/bin/env bash
# Builds the flash benchmark and prints the time ratios and peak memory of
# the updater's writer, Debian's flashcp and the floor program on the
# emulated flash. Run as root. Usage: bench/flash/run.sh [REPEATS]
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
build=${VELA_BENCH_BUILD:-$top/build-bench}
command -v flashcp >/dev/null || { echo "flashcp missing: apt-get install mtd-utils" >&2; exit 1; }
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELA_BENCH=ON >/dev/null
ninja -C "$build" flash_bench >/dev/null
"$build/bench/flash/flash_bench" "${1:-3}"
