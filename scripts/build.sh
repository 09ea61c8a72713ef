#!/usr/bin/env bash
# Builds the project in build/ (or $BUILD_DIR): configures it the first time, or again when
# arguments for CMake are given (build.sh -DBUILD_TESTING=OFF); otherwise only builds what
# changed (CMake runs itself again when a CMakeLists.txt changed). $BUILD_TARGETS, when set,
# names the targets to build instead of all.
set -euo pipefail
top=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
build=${BUILD_DIR:-$top/build}
# ccache, when there, lets another checkout or a new build tree reuse what was compiled.
if command -v ccache >/dev/null; then
    export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER-ccache}
    export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER-ccache}
    export CCACHE_BASEDIR=${CCACHE_BASEDIR-$top} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR-1}
fi
if [ $# -gt 0 ] || [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" "$@"
fi
targets=()
for target in ${BUILD_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
