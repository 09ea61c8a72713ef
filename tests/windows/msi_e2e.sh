#!/usr/bin/env bash
# The Windows Installer package under Wine, silently, as a fleet installs it: msiexec /i /qn
# puts the portable folder into Program Files\Tirva with the Event Log source and one
# uninstall entry; tirva-token.exe started from there reads the virtual token's serial; a
# package of the next version (the same sources, built with another -D) upgrades it in place;
# neither the package nor the setup program installs over the other; msiexec /x /qn takes it
# all away. Runs inside scripts/windows-world.sh with one token:
#   msi_e2e.sh PACKAGE.msi VERSION PORTABLE_DIR SETUP.exe
set -uo pipefail
[ $# -eq 4 ] || { echo "usage: msi_e2e.sh PACKAGE.msi VERSION PORTABLE_DIR SETUP.exe" >&2; exit 2; }
msi=$1
version=$2
portable=$3
setup=$4
top=$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)
scratch=${WINDOWS_WORLD_DIR:?run me inside scripts/windows-world.sh}
drive_c=$WINDOWS_WORLD_ROOT/root/.wine/drive_c
target="$drive_c/Program Files/Tirva"
nsis_target="$drive_c/Program Files/UnblockTirvaWindows"
uninstall='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Tirva Token Manager'
failures=0
checks=0
check() { # what, then the command that must succeed
    local what=$1
    shift
    checks=$((checks + 1))
    "$@" || { failures=$((failures + 1)); echo "FAILED $what"; }
}
# reg query: a value's type and data, as "TYPE DATA".
reg_value() {
    wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
        sed -n "s/^ *$2 \{4\}\(REG_[A-Z_]*\) \{4\}/\1 /p"
}
# The uninstall entries that name the program, as "DISPLAYVERSION PUBLISHER", one per line.
entries() {
    wine reg query "$uninstall" /s 2>/dev/null | tr -d '\r' | awk '
        /^HKEY/ { if (name) print version " " publisher; name = 0; version = publisher = "" }
        $1 == "DisplayName" && $3 == "UnblockTirvaWindows" { name = 1 }
        $1 == "DisplayVersion" { version = $3 }
        $1 == "Publisher" { publisher = substr($0, index($0, "REG_SZ") + 10) }
        END { if (name) print version " " publisher }'
}
files_installed() {
    local file
    while read -r file; do [ -f "$target/$file" ] || { echo "missing: $file"; return 1; }; done \
        < <(cd "$portable" && find . -type f | sed 's|^\./||')
}
files_removed() {
    [ ! -e "$target" ] || { find "$target" >&2; return 1; }
}
# The ProductVersion of a four-part version: major.minor.(patch*1000+build).
product_version() {
    local major minor patch build
    IFS=. read -r major minor patch build <<<"$1"
    echo "$major.$minor.$((patch * 1000 + build))"
}

# ---- Installed silently, per machine.
wine msiexec /i "$msi" /qn /l*v 'C:\msi-install.log'
check "msiexec /i exits 0" [ $? -eq 0 ]
check "every file of the portable folder is in Program Files\\Tirva" files_installed
check "one uninstall entry, with the version and publisher ($(entries | paste -sd';'))" \
    [ "$(entries)" = "$(product_version "$version") UnblockTirva authors" ]
check "the event source names the installed message DLL" \
    [ "$(reg_value "$source_key" EventMessageFile)" = 'REG_SZ C:\Program Files\Tirva\tirva-events.dll' ]
check "the event source supports errors, warnings and information" \
    [ "$(reg_value "$source_key" TypesSupported)" = "REG_DWORD 0x7" ]
# Under Wine the shortcut lands in the user's Start menu despite ALLUSERS=1: found, not placed.
check "a Start-menu entry for the window" \
    sh -c "find '$drive_c' -path '*Start Menu/Programs/UnblockTirvaWindows.lnk' | grep -q ."
serial=$(wine 'C:\Program Files\Tirva\tirva-token.exe' serial | tr -d '\r')
check "tirva-token.exe from Program Files reads the token's serial ($serial)" \
    [ "$serial" = "Серийный номер: 123456789ABCDE" ]

# ---- The setup program refuses to install beside the package.
wine "$setup" /S
check "the setup program refuses while the package is installed" [ $? -ne 0 ]
check "the setup program installed nothing" [ ! -e "$nsis_target" ]

# ---- The next version, from the same sources, upgrades in place.
IFS=. read -r major minor patch build <<<"$version"
next=$major.$minor.$patch.$((build + 1))
# Into the prefix's C:, which Wine sees (the world's scratch directory it does not).
"$top/scripts/windows-msi.sh" "$next" "$portable" "$drive_c/next.msi" 2>"$scratch/next.log"
check "the package of $next is built" [ -s "$drive_c/next.msi" ]
wine msiexec /i 'C:\next.msi' /qn /l*v 'C:\msi-upgrade.log'
check "msiexec /i of $next exits 0" [ $? -eq 0 ]
check "after the upgrade, one uninstall entry, of $next ($(entries | paste -sd';'))" \
    [ "$(entries)" = "$(product_version "$next") UnblockTirva authors" ]
check "after the upgrade, every file is there" files_installed
check "after the upgrade, the event source is there" \
    [ "$(reg_value "$source_key" EventMessageFile)" = 'REG_SZ C:\Program Files\Tirva\tirva-events.dll' ]

# ---- Removed silently: files, shortcut, event source, uninstall entry.
wine msiexec /x 'C:\next.msi' /qn /l*v 'C:\msi-remove.log'
check "msiexec /x exits 0" [ $? -eq 0 ]
check "the files are gone" files_removed
check "the Start-menu entry is gone" \
    sh -c "! find '$drive_c' -path '*Start Menu/Programs/UnblockTirvaWindows.lnk' | grep -q ."
check "the event source is gone" sh -c "! wine reg query '$source_key' >/dev/null 2>&1"
check "no uninstall entry is left ($(entries | paste -sd';'))" [ -z "$(entries)" ]

# ---- The package refuses to install over the setup program's install.
wine "$setup" /S
check "the setup program installs when no package is there" [ $? -eq 0 ]
wine msiexec /i "$msi" /qn /l*v 'C:\msi-refused.log'
check "the package refuses over the setup program's install" [ $? -ne 0 ]
check "the package installed nothing" [ ! -e "$target" ]
# Wine shows and logs no launch condition's text: the package's own table holds it.
check "the refusal says what to remove" \
    sh -c "msiinfo export '$msi' LaunchCondition | grep -q 'NSISINSTALL.*Remove that installation first'"
wine 'C:\Program Files\UnblockTirvaWindows\uninstall.exe' /S '_?=C:\Program Files\UnblockTirvaWindows'

echo "msi_e2e: $checks checks, $failures failed"
[ $failures -eq 0 ]
