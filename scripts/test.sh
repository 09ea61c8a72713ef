#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test; then the tests again under the
# sanitizers, and a minute of fuzzing (scripts/sanitize.sh).
set -euo pipefail
top=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
# The end-to-end tests need root, for the private PC/SC world.
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "test.sh needs root: run it as root." >&2; exit 1; }
    exec sudo "$0" "$@"
fi
"$top/scripts/install-deps.sh" build run test
"$top/scripts/build.sh" -DBUILD_TESTING=ON
(cd "${BUILD_DIR:-$top/build}" && ctest --output-on-failure -j"$(nproc)")
"$top/scripts/sanitize.sh"
