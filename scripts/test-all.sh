#!/usr/bin/env bash
# Installs what is needed, builds and runs every test suite: the host build,
# the host build under ASan+UBSan, the 32-bit ARM build under qemu, and a
# short run of each fuzz target. Run as root on Debian 12 from anywhere.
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
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@") 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [[ -n $line ]]; then
    local failed total
    failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    total_pass=$((total_pass + total - failed))
    total_fail=$((total_fail + failed))
  fi
  rm -f "$log"
  ((rc == 0)) || failed_suites+=("$name")
}

build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && ninja -C "$dir" >/dev/null || {
    echo "build of $dir failed"; ninja -C "$dir" 2>&1 | tail -n 60; return 1; }
}

if build build-host -DCMAKE_BUILD_TYPE=Debug; then
  run_suite host build-host
else
  failed_suites+=("host build")
fi

if build build-asan -DCMAKE_BUILD_TYPE=Debug -DVELA_SANITIZE=ON; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite sanitizers build-asan
else
  failed_suites+=("sanitizer build")
fi

if bash scripts/arm-sysroot.sh "$top/build-arm-sysroot" &&
   build build-arm -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake -DVELA_DEPS_ROOT="$top/build-arm-sysroot"; then
  run_suite arm build-arm
else
  failed_suites+=("arm build")
fi

if [[ -f fuzz/CMakeLists.txt ]]; then
  echo "=== fuzz ==="
  if CC=clang CXX=clang++ build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELA_FUZZ=ON -DVELA_TESTS=OFF &&
     bash fuzz/run.sh build-fuzz; then
    total_pass=$((total_pass + 1))
  else
    total_fail=$((total_fail + 1))
    failed_suites+=("fuzz")
  fi
fi

echo
if ((${#failed_suites[@]})); then
  echo "failed: ${failed_suites[*]}"
fi
echo "total: $total_pass passed, $total_fail failed"
((${#failed_suites[@]} == 0))
