#!/usr/bin/env bash
# Wine for the Windows build's tests (TIRVA_WINE): runs `wine PROGRAM ARGS...` in a fresh
# Windows world without tokens (scripts/windows-world.sh: Wine 10 from the test root), the
# directories on WINEPATH (mingw's runtime, Qt's DLLs and so its plugins) shared with it.
#   world-wine.sh PROGRAM.exe [ARGS...]
set -euo pipefail
top=$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)
[ $# -ge 1 ] || { echo "usage: world-wine.sh PROGRAM.exe [ARGS...]" >&2; exit 2; }
binds=(--bind "$(dirname "$(readlink -f "$1")")")
IFS=';' read -r -a entries <<<"${WINEPATH:-}"
for entry in "${entries[@]}"; do
    dir=${entry#[Zz]:}
    # A prefix's bin/ (Qt's) comes with the prefix: the plugins lie beside it.
    [ "$(basename "$dir")" != bin ] || dir=$(dirname "$dir")
    [ -d "$dir" ] && binds+=(--bind "$dir")
done
exec "$top/scripts/windows-world.sh" --no-sim "${binds[@]}" -- wine "$@"
