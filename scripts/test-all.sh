#!/usr/bin/env bash
# Installs what is needed, builds and runs every test suite: the host build
# at -O0 and at -O2, the host build under ASan+UBSan, the 32-bit ARM build
# under qemu and its installation into a staging directory, a short run of
# each fuzz target, and a build of the benchmarks with one short run of the
# flash benchmark. Every build folder is made afresh, so nothing of an
# earlier run is tested. Run as root on Debian 12 from anywhere.
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
failed_suites=()
total_pass=0
total_fail=0

bash scripts/install-deps.sh || exit 1

# Runs ctest in a build directory and adds its counts to the totals.
run_suite() {
  local name=$1 dir=$2
  shift 2
  echo "=== $name ==="
  local log
  log=$(mktemp)
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 600 "$@") 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [[ -n $line ]]; then
    local failed total
    failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    total_pass=$((total_pass + total - failed))
    total_fail=$((total_fail + failed))
  elif ((rc != 0)); then
    total_fail=$((total_fail + 1))  # ctest itself failed: no counts to add
  fi
  rm -f "$log"
  ((rc == 0)) || failed_suites+=("$name")
}

# A result that is not a ctest suite: one pass or one failure.
count_result() {
  local name=$1 rc=$2
  if ((rc == 0)); then
    total_pass=$((total_pass + 1))
  else
    total_fail=$((total_fail + 1))
    failed_suites+=("$name")
  fi
}

# Configures and builds a fresh folder: a folder left by an earlier run, or
# configured with other options, is removed first.
build() {
  local dir=$1
  shift
  rm -rf "$dir"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && ninja -C "$dir" "${build_targets[@]}" >/dev/null || {
    echo "build of $dir failed"; ninja -C "$dir" "${build_targets[@]}" 2>&1 | tail -n 60; return 1; }
}
build_targets=()

if build build-host -DCMAKE_BUILD_TYPE=Debug; then
  run_suite host build-host
else
  count_result "host build" 1
fi

# Optimised as a release is built: other warnings, other code.
if build build-host-o2 -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  run_suite "host -O2" build-host-o2
else
  count_result "host -O2 build" 1
fi

if build build-asan -DCMAKE_BUILD_TYPE=Debug -DVELA_SANITIZE=ON; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite sanitizers build-asan
else
  count_result "sanitizer build" 1
fi

if bash scripts/arm-sysroot.sh "$top/build-arm-sysroot" &&
   build build-arm -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake -DVELA_DEPS_ROOT="$top/build-arm-sysroot"; then
  run_suite arm build-arm
else
  count_result "arm build" 1
fi

# The ARM build as a recipe installs it, into a staging directory.
if [[ -x build-arm/updater/updater ]]; then
  echo "=== install ==="
  bash scripts/check-install.sh build-arm "$top/build-arm-stage" "$top/build-arm-sysroot"
  count_result install $?
fi

# Each fuzz target is a result of its own.
if [[ -f fuzz/CMakeLists.txt ]]; then
  echo "=== fuzz ==="
  if CC=clang CXX=clang++ build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELA_FUZZ=ON -DVELA_TESTS=OFF; then
    for corpus in fuzz/corpus/*/; do
      target=$(basename "$corpus")
      bash fuzz/run.sh build-fuzz 20 "$target" >"build-fuzz/$target.log" 2>&1
      rc=$?
      ((rc == 0)) && echo "fuzz $target: passed" || { echo "fuzz $target: FAILED"; tail -n 40 "build-fuzz/$target.log"; }
      count_result "fuzz $target" $rc
    done
  else
    count_result "fuzz build" 1
  fi
fi

# The benchmarks are built here and run by hand (bench/*/run.sh), except one
# short run of the flash benchmark as a result of its own. Their folder lies
# under /tmp, which the flash benchmark hides behind a private mount: the
# run shows that it still finds the writers it built.
echo "=== bench build ==="
bench_tmp=$(mktemp -d /tmp/vela-bench.XXXXXX) || exit 1
trap 'rm -rf "$bench_tmp"' EXIT
build_targets=(flash_bench whole_run_bench)
if build "$bench_tmp/build" -DCMAKE_BUILD_TYPE=Release -DVELA_BENCH=ON; then
  count_result "bench build" 0
  echo "=== flash bench ==="
  VELA_BENCH_BUILD="$bench_tmp/build" bash bench/flash/run.sh 1
  count_result "flash bench" $?
else
  count_result "bench build" 1
fi
build_targets=()
rm -rf "$bench_tmp"

echo
if ((${#failed_suites[@]})); then
  echo "failed: ${failed_suites[*]}"
fi
echo "total: $total_pass passed, $total_fail failed"
((${#failed_suites[@]} == 0))
