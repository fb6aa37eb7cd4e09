#!/usr/bin/env bash
# The full sweep of interrupted updates on the emulated appliance:
# - MTD flash: an update stopped at every change of the flash (a kill, and a
#   power cut that leaves the block being changed with arbitrary bytes), with
#   and without a re-layout, and on the eMMC model after its boot partition
#   was written, then the same package run again, or another package
#   unpacked into the same directory (also with that run failing at a write,
#   and after a first run that was given one wrong read of the boot loader it
#   copied and does not write);
# - eMMC model, USB boot device, MTD model and system archive: a run killed
#   at every program it starts (placing its archive, just before its final
#   record), then the package run again or another package unpacked over it;
#   on the MTD model also the package run again failing at a write, which must
#   give back what was moved out of the package, and then once more (also
#   after a run that finished, with the package on a file system showing
#   another owner, the first run killed at each program there too, and with
#   the failing run killed at each program);
# - MTD model with the package and the volume on two disks, and on two mounts
#   of one disk: a power cut after the run and at each program it starts (the
#   disks keep only what was written to them), then the package run again,
#   which must find each item whole in the package or on the volume;
# - dual-head model whose system partition the running system holds mounted:
#   a power cut after the run and at each program from the recovery patch's
#   copy on, then the package run again, which must end with the package's
#   recovery patch complete, or failed with the one of before whole.
# Each case must end with the images of the package run last (exit 0) or
# exactly as before the stopped run (non-zero exit). Prints every case, the
# totals of each sweep and of all.
# CI runs only a sample of the points. Run as root from anywhere:
#   scripts/sweep.sh [build directory, default build-host: configured and built]
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${1:-build-host}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null && ninja -C "$build" >/dev/null || {
  echo "build of $build failed"; exit 1; }
tests=$build/tests/appliance/e2e_tests

log=$(mktemp)
trap 'rm -f "$log"' EXIT

echo "=== MTD flash: stopped at each change ==="
VELA_SWEEP=full "$tests" --gtest_filter='Sweep/InterruptedUpdateTest.*:Sweep/InterruptedEmmcFlashTest.*' 2>&1 | tee -a "$log" | grep -E '^(case|sweep) '
rc_mtd=${PIPESTATUS[0]}

echo "=== eMMC, USB boot device, MTD, archive: killed, or the power cut, at each program ==="
run_filter='InterruptedRunTest.*:Sweep/KilledThenOtherPackageTest.*:Sweep/FailingRunGivesBackTest.*'
run_filter+=':PackageMedium/PowerCutTest.*'
VELA_FULL_SWEEP=1 "$tests" --gtest_filter="$run_filter" 2>&1 |
  tee -a "$log" | grep -E '^[^[].*: (killed at|after the run|[0-9]+ cases)'
rc_kill=${PIPESTATUS[0]}

# The same programs hold a run while an updater of another package starts
# beside it: that one must end with 24 having changed nothing, and the first
# as it would alone. An updater with a bad option and the soft check started
# there too end as they would alone, leaving the running update's progress
# record, message and update log as they were.
echo "=== eMMC, USB boot device, archive: held at each program, updaters beside ==="
VELA_FULL_SWEEP=1 "$tests" --gtest_filter='Beside/InterruptedRunBesideTest.*' 2>&1 | tee -a "$log" |
  grep -E '^[^[].*: (beside #|[0-9]+ cases)'
rc_beside=${PIPESTATUS[0]}

cases=0 correct=0 wrong=0
while read -r n c w; do
  cases=$((cases + n)) correct=$((correct + c)) wrong=$((wrong + w))
done < <(sed -nE 's/^sweep .* ([0-9]+) cases.* ([0-9]+) correct.* ([0-9]+) wrong.*$/\1 \2 \3/p; s/^[^[].*: ([0-9]+) cases, ([0-9]+) correct, ([0-9]+) wrong$/\1 \2 \3/p' "$log")
echo
echo "full sweep: $cases cases, $correct correct, $wrong wrong"
((cases > 0 && rc_mtd == 0 && rc_kill == 0 && rc_beside == 0 && wrong == 0))
