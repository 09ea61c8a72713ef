#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test; then the tests again under the
# sanitizers, and three minutes of fuzzing (scripts/sanitize.sh).
#   test.sh [--windows]
# --windows (or TIRVA_WINDOWS=1) then also builds the Windows edition and runs its tests
# under Wine (scripts/windows.sh; the first time this builds Qt for mingw, about 40 minutes).
set -euo pipefail
source "$(dirname "$(readlink -f "$0")")/lib.sh"
windows=${TIRVA_WINDOWS:-0}
case ${1:-} in
    --windows) windows=1 ;;
    '') ;;
    *) usage ;;
esac
# The end-to-end tests need root, for the private PC/SC world.
as_root TIRVA_WINDOWS="$windows" -- "$@"
"$top/scripts/install-deps.sh" build run test
"$top/scripts/build.sh" -DBUILD_TESTING=ON
(cd "${BUILD_DIR:-$top/build}" && ctest --output-on-failure -j"$(nproc)")
"$top/scripts/sanitize.sh"
if [ "$windows" = 1 ]; then
    TIRVA_SIM=${TIRVA_SIM:-${BUILD_DIR:-$top/build}/sim/tirva-sim} "$top/scripts/windows.sh"
fi
