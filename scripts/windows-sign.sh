#!/usr/bin/env bash
# Signs Windows programs in place with Authenticode (SHA-256), by Debian's osslsigncode:
#   windows-sign.sh FILE...
# The signing material comes from the environment (scripts/windows.sh sets it from its
# options):
#   TIRVA_SIGN_CERT, TIRVA_SIGN_KEY   the certificate (with its chain, PEM or DER) and its key
#   TIRVA_SIGN_PKCS12                 or both in one PKCS#12 (.pfx) file
#   TIRVA_SIGN_PASS_FILE              the key's or the PKCS#12 file's password, if any, in a
#                                     file (never on a command line, where ps shows it)
#   TIRVA_SIGN_TIMESTAMP              an RFC 3161 timestamp server's URL, so that a signature
#                                     outlives its certificate; none when empty
# makensis calls it for the installer and its uninstaller (packaging/windows/installer.nsi).
set -euo pipefail
source "$(dirname "$(readlink -f "$0")")/lib.sh"
[ $# -gt 0 ] || fail "usage: windows-sign.sh FILE..."
command -v osslsigncode >/dev/null || fail "osslsigncode is missing (scripts/windows-deps.sh)"

material=()
if [ -n "${TIRVA_SIGN_PKCS12:-}" ]; then
    [ -z "${TIRVA_SIGN_CERT:-}${TIRVA_SIGN_KEY:-}" ] ||
        fail "give either a PKCS#12 file or a certificate and a key, not both"
    [ -r "$TIRVA_SIGN_PKCS12" ] || fail "cannot read the PKCS#12 file $TIRVA_SIGN_PKCS12"
    material=(-pkcs12 "$TIRVA_SIGN_PKCS12")
else
    [ -n "${TIRVA_SIGN_CERT:-}" ] && [ -n "${TIRVA_SIGN_KEY:-}" ] ||
        fail "no signing material: TIRVA_SIGN_CERT and TIRVA_SIGN_KEY, or TIRVA_SIGN_PKCS12"
    [ -r "$TIRVA_SIGN_CERT" ] || fail "cannot read the certificate $TIRVA_SIGN_CERT"
    [ -r "$TIRVA_SIGN_KEY" ] || fail "cannot read the key $TIRVA_SIGN_KEY"
    material=(-certs "$TIRVA_SIGN_CERT" -key "$TIRVA_SIGN_KEY")
fi
if [ -n "${TIRVA_SIGN_PASS_FILE:-}" ]; then
    [ -r "$TIRVA_SIGN_PASS_FILE" ] || fail "cannot read the password file $TIRVA_SIGN_PASS_FILE"
    material+=(-readpass "$TIRVA_SIGN_PASS_FILE")
fi
timestamp=()
[ -z "${TIRVA_SIGN_TIMESTAMP:-}" ] || timestamp=(-ts "$TIRVA_SIGN_TIMESTAMP")

for file in "$@"; do
    [ -f "$file" ] || fail "no file $file"
    signed=$file.signed.$$
    rm -f "$signed"
    # Its output only on failure: it names files, never the password.
    if ! output=$(osslsigncode sign "${material[@]}" -h sha256 -n UnblockTirvaWindows \
        "${timestamp[@]}" -in "$file" -out "$signed" 2>&1); then
        rm -f "$signed"
        fail "cannot sign $file: $output"
    fi
    chmod --reference="$file" "$signed"
    mv -f "$signed" "$file"
done
