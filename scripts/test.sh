#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test; then the tests again under the
# sanitizers, and a minute of fuzzing (scripts/sanitize.sh).
#   test.sh [--windows]
# --windows (or TIRVA_WINDOWS=1) then also builds the Windows edition and runs its tests
# under Wine (scripts/windows.sh; the first time this builds Qt for mingw, about 40 minutes).
set -euo pipefail
top=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
windows=${TIRVA_WINDOWS:-0}
case ${1:-} in
    --windows) windows=1 ;;
    '') ;;
    *) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0" >&2; exit 2 ;;
esac
# The end-to-end tests need root, for the private PC/SC world.
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "test.sh needs root: run it as root." >&2; exit 1; }
    exec sudo TIRVA_WINDOWS="$windows" "$0" "$@"
fi
"$top/scripts/install-deps.sh" build run test
"$top/scripts/build.sh" -DBUILD_TESTING=ON
(cd "${BUILD_DIR:-$top/build}" && ctest --output-on-failure -j"$(nproc)")
"$top/scripts/sanitize.sh"
if [ "$windows" = 1 ]; then
    TIRVA_SIM=${TIRVA_SIM:-${BUILD_DIR:-$top/build}/sim/tirva-sim} "$top/scripts/windows.sh"
fi
