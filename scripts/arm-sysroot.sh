#!/usr/bin/env bash
# Unpacks ICU and json-c for armel into a sysroot for the cross build, and
# FUSE and libseccomp for the emulated appliance of its flash tests:
# installing them through multiarch clashes with the host's versions, so
# the packages are only downloaded and unpacked. Usage: arm-sysroot.sh DIR
set -euo pipefail

sysroot=$1
packages=(libicu72:armel libicu-dev:armel libjson-c5:armel libjson-c-dev:armel
  libfuse3-3:armel libfuse3-dev:armel libseccomp2:armel libseccomp-dev:armel)
# The stamp names what was unpacked: a sysroot made for another list is
# made again.
stamp=$sysroot/.complete
[[ -f $stamp && $(cat "$stamp") == "${packages[*]}" ]] && exit 0

if ! dpkg --print-foreign-architectures | grep -qx armel; then
  dpkg --add-architecture armel
  apt-get update -qq
fi
debs=$(mktemp -d)
trap 'rm -rf "$debs"' EXIT
chmod 777 "$debs"
(cd "$debs" && apt-get download "${packages[@]}" || { apt-get update -qq && apt-get download "${packages[@]}"; })
rm -rf "$sysroot"
mkdir -p "$sysroot"
for deb in "$debs"/*.deb; do
  dpkg-deb -x "$deb" "$sysroot"
done
echo "${packages[*]}" >"$stamp"
