#!/usr/bin/env bash
# Installs a cross build into a staging directory as a distribution's recipe
# would (prefix /usr, DESTDIR), checks that every file is where the recipe
# expects it, and builds and runs a small program against the staged
# headers, libraries and pkg-config files.
# Usage: check-install.sh BUILD_DIR STAGING_DIR SYSROOT
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$1 stage=$2 sysroot=$3
triplet=arm-linux-gnueabi
rm -rf "$stage"
cmake -S "$top" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
DESTDIR=$stage cmake --install "$build" >/dev/null

updaterdir=$stage/usr/libexec/kvr-updater
# A cross build installs into the target's own lib folder (no multiarch).
libdir=$stage/usr/lib
status=0
expected=("$updaterdir/updater" "$updaterdir/texts/enu/strings"
          "$libdir/libvlibc.a" "$libdir/libvela.a" "$libdir/pkgconfig/vlibc.pc" "$libdir/pkgconfig/vela.pc")
for header in "$top"/lib/core/vlibc*.h "$top"/lib/*/vela_*.h; do
  area=$(basename "$(dirname "$header")")
  expected+=("$stage/usr/include/vela/$area/$(basename "$header")")
done
for file in "${expected[@]}"; do
  [[ -f $file ]] || { echo "not installed: ${file#"$stage"}"; status=1; }
done
# Nothing else: no test programs, no googletest.
unexpected=$(cd "$stage" && find . -type f | sed 's|^\.||' | sort |
             comm -23 - <(printf '%s\n' "${expected[@]#"$stage"}" | sort))
[[ -z $unexpected ]] || { echo "installed beyond the expected files:"; echo "$unexpected"; status=1; }
if ! readelf -h "$updaterdir/updater" 2>/dev/null | grep -q 'Machine:.*ARM'; then
  echo "the installed updater is not a program for ARM"
  status=1
fi

# A recipe's program: flags from the staged pkg-config files; ICU and
# json-c come from the sysroot.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/consumer.cpp" <<'CPP'
#include <core/vlibc.h>
#include <mtd/vela_mtd.h>
#include <system/vela_system.h>

#include <cstdio>

int main(int argc, char **argv)
{
    char szValue[512] = {};
    if (argc < 2 || VLIBCFileGetKeyValue(argv[1], "confirm_continue", szValue, sizeof(szValue), 0) <= 0) {
        return 1;
    }
    printf("%s\n", szValue);
    return 0;
}
CPP
depslib=$sysroot/usr/lib/$triplet
flags=$(PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_LIBDIR=$libdir/pkgconfig:$depslib/pkgconfig:$sysroot/usr/share/pkgconfig \
        pkg-config --cflags --libs vela) || { echo "pkg-config cannot resolve vela"; exit 1; }
# shellcheck disable=SC2086
if ! $triplet-g++ -std=c++20 -march=armv7-a -mfloat-abi=soft -isystem "$sysroot/usr/include" \
       "$work/consumer.cpp" -o "$work/consumer" $flags -L"$depslib" -Wl,-rpath-link,"$depslib"; then
  echo "a program cannot be built against the staged files"
  exit 1
fi
if ! qemu-arm-static -L /usr/$triplet -E LD_LIBRARY_PATH="$depslib" "$work/consumer" \
       "$updaterdir/texts/enu/strings" >/dev/null; then
  echo "the program built against the staged files does not run"
  status=1
fi
((status == 0)) && echo "install: all files in place, a program builds and runs against them"
exit $status
