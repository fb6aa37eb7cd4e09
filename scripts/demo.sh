#!/usr/bin/env bash
# Installs what is needed, builds the updater and runs a whole update of an
# MTD model inside the emulated appliance: a package made on the spot, a
# live progress bar read from /tmp/update.progress, the update log, the
# message and the flash partitions before and after; then the same package
# on a flash with a cell that cannot be cleared, which fails and rolls back.
# Run as root on Debian 12; nothing on the host is changed.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
cmake -S . -B build-host -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
ninja -C build-host updater appliance_demo >/dev/null

build-host/tests/appliance/appliance_demo
