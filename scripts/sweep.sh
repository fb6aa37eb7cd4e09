#!/usr/bin/env bash
# Stops an update on the emulated MTD flash at every change of the flash (a
# kill, and a power cut that leaves the block being changed with arbitrary
# bytes), runs the same package again (also with that run failing at a
# write) and prints every case, correct or wrong, and the totals. CI runs
# only a sample of the points. Run as root after a host build:
#   scripts/sweep.sh [build directory, default build-host]
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-host}
tests=$build/tests/appliance/e2e_tests
if [[ ! -x $tests ]]; then
  echo "no $tests: build first (ninja -C $build)" >&2
  exit 2
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
VELA_SWEEP=full "$tests" --gtest_filter='Sweep/InterruptedUpdateTest.*' | tee "$log" | grep -E '^(case|sweep) '
rc=${PIPESTATUS[0]}

awk '/^sweep / { cases += $3; correct += $(NF-3); wrong += $(NF-1) }
     END { printf "full sweep: %d cases, %d correct, %d wrong\n", cases, correct, wrong }' "$log"
exit "$rc"
