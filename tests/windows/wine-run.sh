#!/usr/bin/env bash
# Runs a Windows program of the build tree (a unit test, say) under Wine in the Windows world,
# without tokens, finding its DLLs where they were built: Qt's cache and mingw's runtime.
# The cross-build's test launcher (CMAKE_CROSSCOMPILING_EMULATOR):
#   wine-run.sh QT-PREFIX PROGRAM.exe [ARGS...]
set -euo pipefail
top=$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)
[ $# -ge 2 ] || { echo "usage: wine-run.sh QT-PREFIX PROGRAM.exe [ARGS...]" >&2; exit 2; }
qt=$1
shift
gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
dirs=("$qt/bin" "$gcc_dir" /usr/x86_64-w64-mingw32/lib "$(dirname "$(readlink -f "$1")")")
path=
binds=()
for dir in "${dirs[@]}"; do
    path+="${path:+;}Z:$dir"
    binds+=(--bind "$dir")
done
binds+=(--bind "$qt")
exec "$top/scripts/windows-world.sh" --no-sim "${binds[@]}" -- \
    env WINEPATH="$path" QT_PLUGIN_PATH="$qt/plugins" wine "$@"
