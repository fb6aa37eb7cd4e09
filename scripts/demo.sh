#!/usr/bin/env bash
# Installs what is needed, builds the updater and runs it inside the emulated
# appliance: the usage text, then an option error with the progress record,
# syslog lines and update log it leaves. Run as root on Debian 12.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
cmake -S . -B build-host -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
ninja -C build-host updater appliance_cli >/dev/null

appliance=build-host/tests/appliance/appliance
echo "### updater -h"
"$appliance" run --flag vela_dyn_module=0 -- updater -h
echo
echo "### updater -f x (an option the updater rejects)"
"$appliance" run --flag vela_dyn_module=0 -- updater -f x
