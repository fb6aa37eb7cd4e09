#!/bin/sh
# Runs fuzz targets briefly on their seed corpus: every target that has a
# corpus, or the ones named.
# Usage: fuzz/run.sh [build directory] [seconds per target] [target...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-fuzz}
seconds=${2:-20}
[ $# -gt 2 ] && shift 2 || set --
if [ $# -eq 0 ]; then
    for corpus in "$here"/corpus/*/; do
        set -- "$@" "$(basename "$corpus")"
    done
fi
status=0
for target in "$@"; do
    corpus=$here/corpus/$target
    binary="$build/fuzz/$target"
    if [ ! -x "$binary" ] || [ ! -d "$corpus" ]; then
        echo "missing fuzz target $binary or its corpus $corpus" >&2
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
