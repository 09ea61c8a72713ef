#!/usr/bin/env bash
# Makes the Windows Installer package of a portable folder (scripts/windows.sh lays it out)
# with Debian's wixl, from packaging/windows/tirva.wxs:
#   windows-msi.sh VERSION PORTABLE OUTPUT.msi
# VERSION is the project's four-part one; the package's ProductVersion is
# major.minor.(patch*1000+build), since Windows Installer compares the first three fields
# only (each at most 255.255.65535). The folder's files are signed already when they are to
# be; with TIRVA_SIGN_CERT and TIRVA_SIGN_KEY (or TIRVA_SIGN_PKCS12) set, the package is signed
# after it is made (scripts/windows-sign.sh).
set -euo pipefail
source "$(dirname "$(readlink -f "$0")")/lib.sh"
[ $# -eq 3 ] || usage
version=$1
portable=$(readlink -f "$2")
output=$3
command -v wixl >/dev/null || fail "wixl is missing (scripts/windows-deps.sh)"
[ -f "$portable/UnblockTirvaWindows.exe" ] || fail "$portable holds no UnblockTirvaWindows.exe"

IFS=. read -r major minor patch build rest <<<"$version"
for field in "$major" "$minor" "$patch" "$build"; do
    [[ $field =~ ^[0-9]+$ ]] || fail "version $version is not four numbers"
done
[ -z "$rest" ] || fail "version $version is not four numbers"
third=$((patch * 1000 + build))
[ "$major" -le 255 ] && [ "$minor" -le 255 ] && [ "$build" -lt 1000 ] && [ "$third" -le 65535 ] ||
    fail "version $version does not fit the package's: major and minor up to 255, build" \
        "below 1000, patch*1000+build up to 65535"
product_version=$major.$minor.$third

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# wixl finds sources by paths relative to its inputs' folder: the inputs, the folder and the
# icon side by side in a scratch folder.
cp "$top/packaging/windows/tirva.wxs" "$work/"
ln -s "$portable" "$work/portable"
ln -s "$top/ui/res/program.ico" "$work/program.ico"
# The folder's files, as components of their own under INSTALLDIR.
(cd "$work" && find portable/ -type f | LC_ALL=C sort) |
    wixl-heat --prefix portable/ --directory-ref INSTALLDIR --component-group Portable \
        --var var.Portable --win64 >"$work/portable.wxs"
output=$(readlink -f "$output")
(cd "$work" && wixl -a x64 -D Win64=yes -D Version="$version" \
    -D ProductVersion="$product_version" -D Portable=portable -D Icon=program.ico \
    -o "$output" tirva.wxs portable.wxs)
if [ -n "${TIRVA_SIGN_CERT:-}${TIRVA_SIGN_KEY:-}${TIRVA_SIGN_PKCS12:-}" ]; then
    "$top/scripts/windows-sign.sh" "$output"
fi
log "$output: ProductVersion $product_version"
