#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, as root. Prints
# nothing when all of it is there, else one line naming what it installs;
# the package manager's own output goes to a log that is shown only when
# the installation fails, so that it does not bury what the caller prints.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
log=/tmp/kvr-install-deps.log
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
((${#missing[@]})) || exit 0

echo "Installing the build and test tools: ${missing[*]} (log: $log)"
rm -f "$log"
if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  echo "Installing the build and test tools failed; the package manager said:" >&2
  cat "$log" >&2
  exit 1
fi
