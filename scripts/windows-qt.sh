#!/usr/bin/env bash
# Builds Qt for Windows (mingw-w64, x86_64) from Debian's own source package of the Qt that
# the Linux build uses, once, into a cache outside the clone:
#   $TIRVA_CACHE/qt-mingw-<version>-<configuration hash>/      (TIRVA_CACHE: /var/cache/tirva-build)
# The directory is reused while the version and the configuration are unchanged. It is
# built in $TIRVA_CACHE/work/ and moved into place only when complete, so a cut-off build is
# never taken for the cache (and a rerun carries on where it stopped). Prints the path.
# Needs root (apt-get); the toolchain comes from scripts/windows-deps.sh.
set -euo pipefail
top=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
cache=${TIRVA_CACHE:-/var/cache/tirva-build}
name=windows-qt
jobs=${JOBS:-2}
niceness=${QT_NICE:-10} # the build runs beside other work

log() { echo "$name: $*" >&2; }
fail() {
    log "$*"
    exit 1
}

# The version is the one Debian ships for the host (the host's moc, rcc and uic build for
# the target too: QT_HOST_PATH=/usr).
source_version=$(dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null) ||
    fail "qt6-base-dev is not installed (scripts/install-deps.sh)"
qt_version=${source_version%%+*}

# Qt's own toolchain, not cmake/mingw-w64.cmake: Qt's build must find packages only in the
# mingw root (ONLY), where the project's finds Qt outside it (BOTH). The text is part of the
# cache's hash, so any change to it rebuilds Qt.
toolchain_text=$(
    cat <<'EOF'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
)
# Only what the programs and their tests use: Core, Gui, Widgets, Test, the windows platform
# plugin and the vista style; the widgets a dialog program never shows, OpenGL (the windows
# render with the raster engine) and FreeType (the system's own font engines serve) are left
# out, which saves a fifth of the build. No ICU exists for mingw here (encodings are the
# system's job). wintab.h is not in Debian's tarball, hence no tablet events.
qt_options=(
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=ON
    -DQT_HOST_PATH=/usr
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
    -DQT_BUILD_EXAMPLES=OFF
    -DQT_BUILD_TESTS=OFF
    -DQT_BUILD_BENCHMARKS=OFF
    -DFEATURE_sql=OFF
    -DFEATURE_network=OFF
    -DFEATURE_dbus=OFF
    -DFEATURE_xml=OFF
    -DFEATURE_concurrent=OFF
    -DFEATURE_printsupport=OFF
    -DINPUT_opengl=no
    -DFEATURE_opengl=OFF
    -DFEATURE_opengl_dynamic=OFF
    -DFEATURE_vulkan=OFF
    -DFEATURE_tabletevent=OFF
    -DFEATURE_icu=OFF
    -DFEATURE_freetype=OFF
    -DFEATURE_pdf=OFF
    -DFEATURE_textodfwriter=OFF
    -DFEATURE_textmarkdownreader=OFF
    -DFEATURE_textmarkdownwriter=OFF
    -DFEATURE_movie=OFF
    -DFEATURE_jpeg=OFF
    -DFEATURE_gif=OFF
    -DFEATURE_imageformat_ppm=OFF
    -DFEATURE_imageformat_xbm=OFF
    -DFEATURE_graphicsview=OFF
    -DFEATURE_mdiarea=OFF
    -DFEATURE_calendarwidget=OFF
    -DFEATURE_datetimeedit=OFF
    -DFEATURE_colordialog=OFF
    -DFEATURE_fontdialog=OFF
    -DFEATURE_filedialog=OFF
    -DFEATURE_wizard=OFF
    -DFEATURE_columnview=OFF
    -DFEATURE_undoview=OFF
    -DFEATURE_splashscreen=OFF
    -DFEATURE_lcdnumber=OFF
    -DFEATURE_dial=OFF
    -DFEATURE_system_zlib=OFF
    -DFEATURE_system_pcre2=OFF
    -DFEATURE_system_png=OFF
    -DFEATURE_system_harfbuzz=OFF
    -DFEATURE_system_doubleconversion=OFF
    -DFEATURE_system_libb2=OFF
    -DFEATURE_pkg_config=OFF
    -DFEATURE_zstd=OFF
)
compiler_version=$(x86_64-w64-mingw32-g++-posix -dumpfullversion 2>/dev/null) ||
    fail "x86_64-w64-mingw32-g++-posix is missing (scripts/windows-deps.sh)"
hash=$(printf '%s\n' "$source_version" "$compiler_version" "$toolchain_text" "${qt_options[@]}" |
    sha256sum | cut -c1-12)
prefix=$cache/qt-mingw-$qt_version-$hash

if [ -f "$prefix/lib/cmake/Qt6/Qt6Config.cmake" ]; then
    log "cached: $prefix"
    echo "$prefix"
    exit 0
fi
[ "$(id -u)" -eq 0 ] || fail "needs root (apt-get source, the cache in $cache)"
# One build at a time; a second run waits, then finds the cache made.
mkdir -p "$cache"
exec 9>>"$cache/.windows-qt.lock"
if ! flock -n 9; then
    log "waiting for another run building Qt"
    flock 9
    if [ -f "$prefix/lib/cmake/Qt6/Qt6Config.cmake" ]; then
        echo "$prefix"
        exit 0
    fi
fi

# A prebuilt prefix with exactly this key, packed as
#   tar -C $TIRVA_CACHE -cJf qt-mingw-<version>-<hash>.tar.xz qt-mingw-<version>-<hash>
# with its sha256sum beside it, spares the build. Looked for in $TIRVA_SHARED_CACHE (default:
# the shared/cache/ folder beside the clone); a missing, other-keyed or damaged file is
# passed over and Qt is built.
shared=${TIRVA_SHARED_CACHE:-$top/../shared/cache}
packed=$shared/$(basename "$prefix").tar.xz
if [ -f "$packed" ] && [ -f "$packed.sha256" ]; then
    expected=$(cut -d' ' -f1 "$packed.sha256")
    actual=$(sha256sum "$packed" | cut -d' ' -f1)
    if [ -n "$expected" ] && [ "$expected" = "$actual" ]; then
        log "unpacking the prebuilt $(basename "$packed")"
        unpack=$cache/work/unpack-$hash
        rm -rf "$unpack"
        mkdir -p "$unpack"
        if tar -C "$unpack" -xJf "$packed" &&
            [ -f "$unpack/$(basename "$prefix")/lib/cmake/Qt6/Qt6Config.cmake" ]; then
            mv "$unpack/$(basename "$prefix")" "$prefix"
            rm -rf "$unpack"
            log "cached from $packed: $prefix"
            echo "$prefix"
            exit 0
        fi
        rm -rf "$unpack"
        log "$packed did not unpack to a Qt prefix: building Qt"
    else
        log "$packed does not match its checksum: building Qt"
    fi
fi

# The sources per version; the build tree per configuration (Qt's configure keeps some
# earlier answers in a reused tree), where a rerun after a cut-off build carries on.
work=$cache/work/qt-mingw-$qt_version
build=$work/build-$hash
mkdir -p "$work"
# Standard output names the prefix and nothing else (the caller takes it as the path): what
# apt and the rest say goes to standard error.
exec 3>&1 1>&2
started=$(date +%s)
log "building Qt $qt_version for mingw-w64 into $prefix (about 30 minutes on 2 cores)"

# Debian's source package: the deb-src line for the host's release, once.
if [ ! -d "$work/src" ]; then
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    sources=/etc/apt/sources.list.d/tirva-deb-src.sources
    if [ ! -f "$sources" ]; then
        cat >"$sources" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
        "$top/scripts/windows-apt.sh" update
    fi
    rm -rf "$work/fetch"
    mkdir "$work/fetch"
    # _apt cannot write into root's directories: fetch as root, no sandbox user needed.
    (cd "$work/fetch" && apt-get -o APT::Sandbox::User=root source "qt6-base=$source_version") ||
        fail "cannot fetch the qt6-base source package"
    src=$(find "$work/fetch" -mindepth 1 -maxdepth 1 -type d -name 'qt6-base-*' | head -1)
    [ -n "$src" ] || fail "the qt6-base source package did not unpack"
    mv "$src" "$work/src"
    rm -rf "$work/fetch"
fi

printf '%s\n' "$toolchain_text" >"$work/mingw-w64.cmake"
# Configured every time (quick when nothing changed).
cmake -S "$work/src" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$work/mingw-w64.cmake" \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    "${qt_options[@]}" >"$work/configure.log" 2>&1 || {
    tail -40 "$work/configure.log" >&2
    fail "configuring Qt failed (log: $work/configure.log)"
}
nice -n "$niceness" cmake --build "$build" -j"$jobs" >"$work/build.log" 2>&1 || {
    tail -40 "$work/build.log" >&2
    fail "building Qt failed (log: $work/build.log)"
}

# Installed under a staging root first; the finished tree is moved into place in one step.
rm -rf "$work/stage"
DESTDIR="$work/stage" cmake --install "$build" >"$work/install.log" 2>&1 || {
    tail -20 "$work/install.log" >&2
    fail "installing Qt failed (log: $work/install.log)"
}
[ -f "$work/stage$prefix/lib/cmake/Qt6/Qt6Config.cmake" ] || fail "the installed Qt is incomplete"
mv "$work/stage$prefix" "$prefix"
elapsed=$(($(date +%s) - started))
echo "Qt $qt_version for mingw built in $((elapsed / 60)) min $((elapsed % 60)) s on $(nproc) cores" \
    >"$prefix/BUILD-TIME"
rm -rf "$work"
log "$(cat "$prefix/BUILD-TIME")"
echo "$prefix" >&3
