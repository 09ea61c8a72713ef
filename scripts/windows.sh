#!/usr/bin/env bash
# Builds the Windows edition and, unless told not to, tests it under Wine:
#   windows.sh [--no-tests] [--sign-cert FILE --sign-key FILE | --sign-pkcs12 FILE]
#              [--sign-pass-file FILE] [--timestamp URL]
# With a code-signing certificate and its key (or TIRVA_SIGN_CERT and TIRVA_SIGN_KEY,
# TIRVA_SIGN_PKCS12, TIRVA_SIGN_PASS_FILE, TIRVA_SIGN_TIMESTAMP in the environment) every
# .exe and .dll of the portable folder, the installer, its uninstaller and the MSI are signed
# (Authenticode, SHA-256; scripts/windows-sign.sh); without, nothing is signed.
# 1. the toolchain and tools (scripts/windows-deps.sh);
# 2. Qt for mingw, once, into a cache outside the clone (scripts/windows-qt.sh; the first
#    time about 30-45 minutes on 2 cores) and the test root with Wine 10 (scripts/windows-root.sh);
# 3. the programs and unit tests, cross-built into build-win/ (or $WIN_BUILD_DIR);
# 4. build-win/portable/ (the programs with exactly the DLLs they load, none of Windows' own:
#    packaging/windows/system-dlls.txt), a zip of it, an installer (NSIS: Start-menu
#    entry, uninstaller) and a Windows Installer package (wixl: scripts/windows-msi.sh);
# 5. the tests: the unit tests under Wine, then the programs from the portable folder under
#    Wine against pcscd and virtual tokens (ctest label windows-world).
# Needs root (packages, namespaces). The Linux build's tirva-sim serves the tokens; it is
# built (build-sim/) if no build tree has one.
set -euo pipefail
source "$(dirname "$(readlink -f "$0")")/lib.sh"
build=${WIN_BUILD_DIR:-$top/build-win}
run_tests=1
while [ $# -gt 0 ]; do
    case $1 in
        --no-tests) run_tests=0 ;;
        --sign-cert | --sign-key | --sign-pkcs12 | --sign-pass-file | --timestamp)
            [ $# -ge 2 ] || usage
            value=$2
            # Files as absolute paths: the signing runs in other directories too.
            [ "$1" = --timestamp ] || value=$(readlink -f "$2")
            case $1 in
                --sign-cert) export TIRVA_SIGN_CERT=$value ;;
                --sign-key) export TIRVA_SIGN_KEY=$value ;;
                --sign-pkcs12) export TIRVA_SIGN_PKCS12=$value ;;
                --sign-pass-file) export TIRVA_SIGN_PASS_FILE=$value ;;
                --timestamp) export TIRVA_SIGN_TIMESTAMP=$value ;;
            esac
            shift
            ;;
        *) usage ;;
    esac
    shift
done
sign=0
if [ -n "${TIRVA_SIGN_CERT:-}${TIRVA_SIGN_KEY:-}${TIRVA_SIGN_PKCS12:-}" ]; then sign=1; fi

step_started=0
step() {
    step_started=$(date +%s)
    log "$*"
}
step_done() { log "  took $(($(date +%s) - step_started)) s"; }

# The signing material given in the environment goes along.
keep=()
for variable in TIRVA_SIGN_CERT TIRVA_SIGN_KEY TIRVA_SIGN_PKCS12 TIRVA_SIGN_PASS_FILE \
    TIRVA_SIGN_TIMESTAMP; do
    [ -z "${!variable:-}" ] || keep+=("$variable=${!variable}")
done
as_root "${keep[@]}" -- "$@"
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER-ccache}
export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR-$top} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR-1}

step "packages"
"$top/scripts/install-deps.sh" >/dev/null
"$top/scripts/windows-deps.sh" >/dev/null
step_done

step "Qt for mingw"
qt=$("$top/scripts/windows-qt.sh")
[ -f "$qt/lib/cmake/Qt6/Qt6Config.cmake" ] || fail "windows-qt.sh gave no Qt prefix: $qt"
step_done

step "the test root (Debian 13, Wine 10, pcscd 2)"
"$top/scripts/windows-root.sh" >/dev/null
step_done

step "cross-building into $build"
cmake -S "$top" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
    -DCMAKE_PREFIX_PATH="$qt" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DTIRVA_WINE="$top/tests/windows/world-wine.sh" >/dev/null
cmake --build "$build" -j2
step_done

# ---- The portable folder: the programs, the plugins Qt loads, and every DLL any of them
# imports that Windows does not have itself, found by following the import tables.
step "the portable folder"
version=$(sed -n 's/^project(UnblockTirva VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
portable=$build/portable
gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
dll_dirs=("$qt/bin" "$gcc_dir" /usr/x86_64-w64-mingw32/lib)
# What Windows brings: the DLLs that Windows 10 1809 and later have, each where Microsoft
# documents it; not what Wine happens to hold.
system_dlls=$(sed 's/#.*//; s/[[:space:]]//g; /^$/d' "$top/packaging/windows/system-dlls.txt")

imports() { x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p'; }

rm -rf "$portable"
mkdir -p "$portable/platforms" "$portable/styles"
for program in UnblockTirvaWindows tirva-token; do
    found=$(find "$build" -path "$portable" -prune -o -name "$program.exe" -type f -print | head -1)
    [ -n "$found" ] || fail "$program.exe was not built"
    cp "$found" "$portable/"
done
# The Event Log's message table (audit/events.mc): a DLL of resources only, which the
# installers register as the event source's EventMessageFile.
found=$(find "$build" -path "$portable" -prune -o -name tirva-events.dll -type f -print | head -1)
[ -n "$found" ] || fail "tirva-events.dll was not built"
cp "$found" "$portable/"
cp "$top/LICENSE" "$portable/LICENSE.txt"
cp "$qt/plugins/platforms/qwindows.dll" "$portable/platforms/"
cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$portable/styles/"
# Every file of the folder, and each DLL shipped for one of them in turn.
queue=("$portable"/*.exe "$portable"/platforms/*.dll "$portable"/styles/*.dll)
while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    while read -r dll; do
        lower=$(tr 'A-Z' 'a-z' <<<"$dll")
        grep -qxF -- "$lower" <<<"$system_dlls" && continue
        [ ! -e "$portable/$dll" ] || continue
        source=
        for dir in "${dll_dirs[@]}"; do
            if [ -f "$dir/$dll" ]; then source=$dir/$dll; break; fi
        done
        [ -n "$source" ] || fail "${file#"$portable"/} imports $dll, which is neither built here" \
            "nor one that Windows 10 1809 and later have (packaging/windows/system-dlls.txt)"
        cp "$source" "$portable/"
        queue+=("$portable/$dll")
    done < <(imports "$file")
done
x86_64-w64-mingw32-strip --strip-unneeded "$portable"/*.exe "$portable"/*.dll "$portable"/*/*.dll
if [ $sign -eq 1 ]; then
    "$top/scripts/windows-sign.sh" "$portable"/*.exe "$portable"/*.dll "$portable"/*/*.dll
    log "  signed every program and DLL"
fi
(cd "$portable" && find . -type f | sort | sed 's|^\./||') >"$build/portable.txt"
log "  $(wc -l <"$build/portable.txt") files: $(tr '\n' ' ' <"$build/portable.txt")"

zip_name=UnblockTirvaWindows-$version-win64
rm -rf "$build/$zip_name" "$build/$zip_name.zip"
cp -a "$portable" "$build/$zip_name"
(cd "$build" && zip -qr9 "$zip_name.zip" "$zip_name")
rm -rf "$build/$zip_name"
log "  $build/$zip_name.zip"

# The uninstaller removes exactly the files the installer copied.
sed 's|/|\\|g; s|^|    Delete "$INSTDIR\\|; s|$|"|' "$build/portable.txt" >"$build/uninstall-files.nsh"
# Signed, the uninstaller as makensis makes it and the installer as its last step.
signing=()
[ $sign -eq 0 ] || signing=(-DSIGN="$top/scripts/windows-sign.sh")
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DPORTABLE="$portable" "${signing[@]}" \
    -DOUTFILE="$build/UnblockTirvaWindows-$version-setup.exe" \
    "$top/packaging/windows/installer.nsi" >&2
log "  $build/UnblockTirvaWindows-$version-setup.exe"
# The Windows Installer package, for Group Policy, Intune and configuration managers.
"$top/scripts/windows-msi.sh" "$version" "$portable" "$build/UnblockTirvaWindows-$version-win64.msi"
step_done

[ $run_tests -eq 1 ] || exit 0

step "tirva-sim for the virtual tokens"
sim=$(tirva_sim_path)
if [ ! -x "$sim" ]; then
    cmake -S "$top" -B "$top/build-sim" -G Ninja >/dev/null
    cmake --build "$top/build-sim" -j2 --target tirva-sim
    sim=$top/build-sim/sim/tirva-sim
fi
export TIRVA_SIM=$sim
step_done

step "the Windows tests under Wine"
cd "$build"
status=0
# The unit tests, each under Wine in a world of its own, two at a time.
ctest --output-on-failure -j2 -LE windows-world || status=1
# The programs as shipped, in worlds with tokens; one at a time, as they drive an X server.
ctest --output-on-failure -L windows-world || status=1
step_done
exit $status
