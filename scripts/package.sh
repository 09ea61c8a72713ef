#!/usr/bin/env bash
# Installs what is needed, builds, and makes the Debian package (unblock-tirva_*.deb) of the
# desktop program, tirva-token and tirva-sim in build/ (or $BUILD_DIR).
set -euo pipefail
top=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
build=${BUILD_DIR:-$top/build}
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
cd "$build"
cpack -G DEB
ls -1 "$build"/unblock-tirva_*.deb
