#!/usr/bin/env bash
# Unpacks ICU and json-c for armel into a sysroot for the cross build:
# installing them through multiarch clashes with the host's versions, so
# the packages are only downloaded and unpacked. Usage: arm-sysroot.sh DIR
set -euo pipefail

sysroot=$1
stamp=$sysroot/.complete
[[ -f $stamp ]] && exit 0

if ! dpkg --print-foreign-architectures | grep -qx armel; then
  dpkg --add-architecture armel
  apt-get update -qq
fi
debs=$(mktemp -d)
trap 'rm -rf "$debs"' EXIT
chmod 777 "$debs"
(cd "$debs" && apt-get download libicu72:armel libicu-dev:armel libjson-c5:armel libjson-c-dev:armel \
  || { apt-get update -qq && apt-get download libicu72:armel libicu-dev:armel libjson-c5:armel libjson-c-dev:armel; })
mkdir -p "$sysroot"
for deb in "$debs"/*.deb; do
  dpkg-deb -x "$deb" "$sysroot"
done
touch "$stamp"
