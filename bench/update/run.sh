#!/usr/bin/env bash
# Builds the whole-run benchmark and prints the time of a whole MTD update
# by the updater against the same steps by hand (flashcp, xz -d or mv,
# cksum), the updater's own peak memory and its CPU time against its
# children's. Run as root. Usage: bench/update/run.sh [REPEATS]
set -euo pipefail

exec bash "$(dirname "$0")/../run-bench.sh" update/whole_run_bench 2 "$@"
