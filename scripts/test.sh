#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test; then the tests again under the
# sanitizers, and a minute of fuzzing (scripts/sanitize.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
(cd "${BUILD_DIR:-$top/build}" && ctest --output-on-failure -j"$(nproc)")
"$top/scripts/sanitize.sh"
