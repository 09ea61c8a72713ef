#!/usr/bin/env bash
# Installs the Debian 12 packages the Windows edition needs beside the Linux ones: the
# mingw-w64 toolchain, what builds Qt for it and the test root, the installer makers (NSIS;
# wixl for the MSI, msitools to read one back), the signing tool (and openssl, pefile for its
# and the version record's tests), and the tools that drive the window under Xvfb.
set -euo pipefail
source "$(dirname "$(readlink -f "$0")")/lib.sh"
as_root -- "$@"
packages=(
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    mingw-w64-x86-64-dev libgcrypt-mingw-w64-dev
    cmake ninja-build ccache pkg-config dpkg-dev patch xz-utils
    qt6-base-dev qt6-base-dev-tools libpcsclite-dev libgtest-dev gcc
    debootstrap nsis wixl msitools zip unzip psmisc python3
    osslsigncode openssl python3-pefile
    xvfb xauth xdotool xclip imagemagick
)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed' ||
        missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    "$top/scripts/windows-apt.sh" install -y --no-install-recommends "${missing[@]}"
fi
