#!/usr/bin/env bash
# Builds one benchmark in a release build (VELA_BENCH_BUILD, by default
# build-bench) and runs it REPEATS times, DEFAULT_REPEATS when not given.
# Run as root. Usage: bench/run-bench.sh AREA/PROGRAM DEFAULT_REPEATS [REPEATS]
set -euo pipefail

program=$1
repeats=${3:-$2}
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VELA_BENCH_BUILD:-$top/build-bench}
command -v flashcp >/dev/null || { echo "flashcp missing: apt-get install mtd-utils" >&2; exit 1; }
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELA_BENCH=ON >/dev/null
ninja -C "$build" "${program##*/}" >/dev/null
"$build/bench/$program" "$repeats"
