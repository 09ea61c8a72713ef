#!/usr/bin/env bash
# Makes the Windows test root, once: a minimal Debian 13 (trixie) tree with Wine 10 (whose
# winscard forwards to pcsc-lite), pcsc-lite 2's pcscd and vsmartcard's vpcd, in
#   $TIRVA_CACHE/trixie-root            (TIRVA_CACHE: /var/cache/tirva-build)
# It is a test fixture, never shipped. Built beside it and moved into place only when
# complete, so a cut-off run is never taken for it. Prints its path. Needs root.
set -euo pipefail
cache=${TIRVA_CACHE:-/var/cache/tirva-build}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
root=$cache/trixie-root
name=windows-root
# The packages the world needs; change this list and the root is made again.
packages=(wine64 wine pcscd vsmartcard-vpcd libpcsclite1 fonts-dejavu-core)
stamp="trixie ${packages[*]}"

log() { echo "$name: $*" >&2; }
fail() {
    log "$*"
    exit 1
}

if [ -f "$root/.tirva-root" ] && [ "$(cat "$root/.tirva-root")" = "$stamp" ]; then
    log "cached: $root"
    echo "$root"
    exit 0
fi
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot)"
command -v debootstrap >/dev/null || fail "debootstrap is missing (scripts/windows-deps.sh)"

started=$(date +%s)
work=$cache/work/trixie-root
rm -rf "$work"
mkdir -p "$cache/work"
log "debootstrap trixie into $work"
debootstrap --variant=minbase trixie "$work" "$mirror" >"$cache/work/trixie-root.log" 2>&1 || {
    tail -20 "$cache/work/trixie-root.log" >&2
    fail "debootstrap failed (log: $cache/work/trixie-root.log)"
}
# No daemon starts while packages install: the world starts its own pcscd when it runs.
printf '#!/bin/sh\nexit 101\n' >"$work/usr/sbin/policy-rc.d"
chmod +x "$work/usr/sbin/policy-rc.d"
log "installing ${packages[*]}"
# In a private mount namespace, so the mounts the installation needs vanish with it.
unshare --mount --propagation private -- sh -euc '
    mount -t proc proc "$1/proc"
    mount --rbind /dev "$1/dev"
    cp /etc/resolv.conf "$1/etc/resolv.conf" 2>/dev/null || true
    shift
    root=$1; shift
    chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get update
    chroot "$root" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends "$@"
    chroot "$root" apt-get clean
' sh "$work" "$work" "${packages[@]}" >>"$cache/work/trixie-root.log" 2>&1 || {
    tail -20 "$cache/work/trixie-root.log" >&2
    fail "installing into the root failed (log: $cache/work/trixie-root.log)"
}
rm -f "$work/usr/sbin/policy-rc.d"
echo "$stamp" >"$work/.tirva-root"
rm -rf "$root"
mv "$work" "$root"
log "made in $(($(date +%s) - started)) s"
echo "$root"
