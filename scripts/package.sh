#!/usr/bin/env bash
# Installs what the build needs (not the test tools), builds without the tests in
# build-package/ (or $PACKAGE_BUILD_DIR) with Debian's hardening flags, and makes the Debian
# packages there: unblock-tirva_VERSION_amd64.deb (the desktop program and tirva-token) and
# tirva-sim_VERSION_amd64.deb (the virtual token). Root is asked for only to install packages.
set -euo pipefail
top=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
build=${PACKAGE_BUILD_DIR:-$top/build-package}
"$top/scripts/install-deps.sh" build

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { (cd "$top" && dpkg-buildflags --get "$1"); }
BUILD_DIR=$build "$top/scripts/build.sh" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)"
cd "$build"
cpack -G DEB
ls -1 "$build"/*.deb
