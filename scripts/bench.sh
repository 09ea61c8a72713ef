#!/usr/bin/env bash
# Installs what is needed, builds the benchmarks into build-bench/ (or $BENCH_BUILD_DIR) and
# runs them in a private PC/SC world of their own, printing their tables. Needs root, as the
# world does. Arguments go to tirva-bench, e.g. --runs 100 or --only startup.
set -euo pipefail
source "$(dirname "$(readlink -f "$0")")/lib.sh"
build=${BENCH_BUILD_DIR:-$top/build-bench}

as_root -- "$@"
"$top/scripts/install-deps.sh" build run bench >/dev/null

log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "Building the benchmarks in $build ..." >&2
if ! { cmake -S "$top" -B "$build" -DBUILD_BENCHMARKS=ON &&
    cmake --build "$build" -j"$(nproc)" --target tirva-bench; } >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi

"$top/scripts/pcsc-world.sh" -- "$build/bench/tirva-bench" "$@"
