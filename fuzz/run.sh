#!/bin/sh
# Runs every fuzz target briefly on its seed corpus.
# Usage: fuzz/run.sh [build directory] [seconds per target]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-fuzz}
seconds=${2:-20}
status=0
for corpus in "$here"/corpus/*/; do
    target=$(basename "$corpus")
    binary="$build/fuzz/$target"
    if [ ! -x "$binary" ]; then
        echo "missing fuzz target $binary" >&2
        status=1
        continue
    fi
    # New inputs go to a scratch directory, the seeds stay as they are.
    work=$(mktemp -d)
    echo "== $target (${seconds}s)"
    if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -artifact_prefix="$build/fuzz/$target-" "$work" "$corpus"; then
        status=1
    fi
    rm -rf "$work"
done
exit $status
