#!/usr/bin/env bash
# The installer under Wine, silently: it installs the portable folder's files into the
# folder asked for, a Start-menu entry and an uninstall entry; the installed tirva-token.exe
# runs; the uninstaller takes it all away again. Runs inside scripts/windows-world.sh:
#   installer_e2e.sh PATH/UnblockTirvaWindows-VERSION-setup.exe PATH/portable.txt
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: installer_e2e.sh SETUP.exe portable.txt" >&2; exit 2; }
setup=$1
list=$2
drive_c=${WINDOWS_WORLD_ROOT:?run me inside scripts/windows-world.sh}/root/.wine/drive_c
target=$drive_c/Tirva
menu="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/UnblockTirvaWindows.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\UnblockTirvaWindows'
failures=0
checks=0
check() { # what, then the command that must succeed
    local what=$1
    shift
    checks=$((checks + 1))
    "$@" || { failures=$((failures + 1)); echo "FAILED $what"; }
}

wine "$setup" /S '/D=C:\Tirva'
check "the installer exits 0" [ $? -eq 0 ]
while read -r file; do
    check "installed: $file" [ -f "$target/$file" ]
done <"$list"
check "the uninstaller is installed" [ -f "$target/uninstall.exe" ]
check "the Start-menu entry exists" [ -f "$menu" ]
check "the uninstall entry names the program" \
    sh -c "wine reg query '$key' /v DisplayName | tr -d '\r' | grep -q 'UnblockTirvaWindows\$'"
version=$(wine 'C:\Tirva\tirva-token.exe' --version | tr -d '\r')
check "the installed tirva-token.exe runs ($version)" [ -n "$version" ]

# In place (_?=), so that it has finished when wine returns.
wine 'C:\Tirva\uninstall.exe' /S '_?=C:\Tirva'
check "the uninstaller exits 0" [ $? -eq 0 ]
while read -r file; do
    check "removed: $file" [ ! -e "$target/$file" ]
done <"$list"
check "the Start-menu entry is gone" [ ! -e "$menu" ]
check "the uninstall entry is gone" sh -c "! wine reg query '$key' >/dev/null 2>&1"

echo "installer_e2e: $checks checks, $failures failed"
[ $failures -eq 0 ]
