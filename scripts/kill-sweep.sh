#!/usr/bin/env bash
# Kills update runs on the emulated appliance at every program they start
# (eMMC model, eMMC model whose next run fails, USB boot device, system
# archive), runs the package again each time and prints every case with its
# verdict, then the counts: correct and wrong. Run as root from anywhere;
# builds build-host first. Exits non-zero when a case is wrong.
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cmake -S . -B build-host -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null && ninja -C build-host -j4 >/dev/null || {
  echo "build of build-host failed"; exit 1; }

log=$(mktemp)
VELA_FULL_SWEEP=1 build-host/tests/appliance/e2e_tests --gtest_filter='InterruptedRunTest.*' 2>&1 | tee "$log" |
  grep -E '^[^[].*: (killed at|[0-9]+ cases)'
rc=${PIPESTATUS[0]}
cases=0 correct=0 wrong=0
while read -r n c w; do
  cases=$((cases + n)) correct=$((correct + c)) wrong=$((wrong + w))
done < <(sed -nE 's/.*: ([0-9]+) cases, ([0-9]+) correct, ([0-9]+) wrong$/\1 \2 \3/p' "$log")
rm -f "$log"
echo "kill sweep: $cases cases, $correct correct, $wrong wrong"
((rc == 0 && wrong == 0))
