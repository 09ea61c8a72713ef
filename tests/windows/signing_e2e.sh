#!/usr/bin/env bash
# The signing pipeline with a throwaway self-signed code-signing certificate: a copy of the
# portable folder signed by scripts/windows-sign.sh as scripts/windows.sh does, an installer
# made of it with the signing hooks of packaging/windows/installer.nsi, and then every
# signature checked with `osslsigncode verify` against that certificate alone: each .exe and
# .dll, the installer, and the uninstaller as the installer writes it under Wine. Runs inside
# scripts/windows-world.sh:
#   signing_e2e.sh PATH/portable VERSION
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: signing_e2e.sh PATH/portable VERSION" >&2; exit 2; }
portable=$1
version=$2
top=$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)
# In the root's /tmp, where Wine sees it too.
root=${WINDOWS_WORLD_ROOT:?run me inside scripts/windows-world.sh}
scratch=$root/tmp/signing
mkdir -p "$scratch"
drive_c=$root/root/.wine/drive_c
failures=0
checks=0
check() { # what, then the command that must succeed
    local what=$1
    shift
    checks=$((checks + 1))
    "$@" >"$scratch/check.log" 2>&1 || {
        failures=$((failures + 1))
        echo "FAILED $what"
        sed 's/^/  /' "$scratch/check.log"
    }
}
verified() { osslsigncode verify -CAfile "${2:-$scratch/cert.pem}" -in "$1"; }
unverified() { ! verified "$@"; }

# A key and a self-signed certificate for code signing that live as long as this test, and
# another one that signs nothing.
for signer in "" other-; do
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tirva ${signer}test signer" \
        -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
        -keyout "$scratch/${signer}key.pem" -out "$scratch/${signer}cert.pem" \
        2>"$scratch/openssl.log" || { cat "$scratch/openssl.log"; exit 1; }
done
export TIRVA_SIGN_CERT=$scratch/cert.pem TIRVA_SIGN_KEY=$scratch/key.pem
unset TIRVA_SIGN_PKCS12 TIRVA_SIGN_PASS_FILE TIRVA_SIGN_TIMESTAMP

cp -a "$portable" "$scratch/portable"
cp "$portable/../uninstall-files.nsh" "$scratch/"
mapfile -t files < <(cd "$scratch/portable" && find . -type f \( -iname '*.exe' -o -iname '*.dll' \) |
    sed 's|^\./||' | sort)
"$top/scripts/windows-sign.sh" "${files[@]/#/$scratch/portable/}" || exit 1
for file in "${files[@]}"; do
    check "$file is signed" verified "$scratch/portable/$file"
done
# The check can fail: against another certificate the same signature does not hold.
check "tirva-token.exe does not pass against another certificate" \
    unverified "$scratch/portable/tirva-token.exe" "$scratch/other-cert.pem"

# The installer, packed quickly: what matters here is its signatures.
makensis -V2 -INPUTCHARSET UTF8 -X"SetCompressor /FINAL zlib" -DVERSION="$version" -DPORTABLE="$scratch/portable" \
    -DSIGN="$top/scripts/windows-sign.sh" -DOUTFILE="$scratch/setup.exe" \
    "$top/packaging/windows/installer.nsi" >"$scratch/makensis.log" 2>&1 ||
    { cat "$scratch/makensis.log"; exit 1; }
check "the installer is signed" verified "$scratch/setup.exe"

wine /tmp/signing/setup.exe /S '/D=C:\Signed' >"$scratch/setup.log" 2>&1
check "the installer exits 0" [ $? -eq 0 ]
check "the uninstaller it wrote is signed" verified "$drive_c/Signed/uninstall.exe"
check "the installed tirva-token.exe is signed" verified "$drive_c/Signed/tirva-token.exe"

echo "signing_e2e: $checks checks, $failures failed"
[ $failures -eq 0 ]
