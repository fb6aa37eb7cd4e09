#!/usr/bin/env bash
# Builds the flash benchmark and prints the time ratios and peak memory of
# the updater's writer, Debian's flashcp and the floor program on the
# emulated flash. Run as root. Usage: bench/flash/run.sh [REPEATS]
set -euo pipefail

exec bash "$(dirname "$0")/../run-bench.sh" flash/flash_bench 3 "$@"
