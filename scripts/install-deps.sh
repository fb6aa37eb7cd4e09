#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, as root.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  libicu-dev libjson-c-dev googletest
  libfuse3-dev fuse3 libseccomp-dev e2fsprogs mtd-utils util-linux xz-utils tar
  crossbuild-essential-armel qemu-user-static
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
