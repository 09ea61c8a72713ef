#!/usr/bin/env bash
# Installs what the build needs, builds without the tests in build-package/ (or
# $PACKAGE_BUILD_DIR), and makes the Debian packages there: unblock-tirva_*.deb (the desktop
# program and tirva-token) and tirva-sim_*.deb (the virtual token).
set -euo pipefail
top=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
build=${PACKAGE_BUILD_DIR:-$top/build-package}
"$top/scripts/install-deps.sh" build
BUILD_DIR=$build "$top/scripts/build.sh" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cd "$build"
cpack -G DEB
ls -1 "$build"/*.deb
