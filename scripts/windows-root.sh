#!/usr/bin/env bash
# Makes the Windows test root, once: a minimal Debian 13 (trixie) tree with Wine 10 (whose
# winscard forwards to pcsc-lite), pcsc-lite 2's pcscd and vsmartcard's vpcd, and a Wine
# prefix made by that Wine (wineboot takes a while; the world starts from a copy of it), in
#   $TIRVA_CACHE/trixie-root, $TIRVA_CACHE/wine-prefix       (TIRVA_CACHE: /var/cache/tirva-build)
# They are test fixtures, never shipped. Each is made beside its place and moved there only
# when complete, so a cut-off run is never taken for it. Prints the root's path. Needs root.
set -euo pipefail
source "$(dirname "$(readlink -f "$0")")/lib.sh"
cache=${TIRVA_CACHE:-/var/cache/tirva-build}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
root=$cache/trixie-root
# The packages the world needs; change this list and the root is made again.
packages=(wine64 wine pcscd vsmartcard-vpcd libpcsclite1 fonts-wine fonts-dejavu-core)
stamp="trixie ${packages[*]}"

prefix=$cache/wine-prefix
# Change it when the prefix is to be made again.
prefix_stamp="$stamp; unmanaged windows"

make_root() {
    local started work=$cache/work/trixie-root
    started=$(date +%s)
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
        root=$1
        shift
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
        chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get update
        chroot "$root" env DEBIAN_FRONTEND=noninteractive \
            apt-get install -y --no-install-recommends "$@"
        chroot "$root" apt-get clean
    ' sh "$work" "${packages[@]}" >>"$cache/work/trixie-root.log" 2>&1 || {
        tail -20 "$cache/work/trixie-root.log" >&2
        fail "installing into the root failed (log: $cache/work/trixie-root.log)"
    }
    rm -f "$work/usr/sbin/policy-rc.d"
    echo "$stamp" >"$work/.tirva-root"
    rm -rf "$root"
    mv "$work" "$root"
    log "root made in $(($(date +%s) - started)) s"
}

# The prefix: wineboot in the root (an overlay on tmpfs, so the root stays as it is); what it
# wrote under /root/.wine becomes the cached prefix.
make_prefix() {
    local started work=$cache/work/wine-prefix
    started=$(date +%s)
    log "making the Wine prefix"
    rm -rf "$work"
    mkdir -p "$work"
    unshare --mount --pid --fork --mount-proc --propagation private -- sh -euc '
        root=$1 work=$2
        mount -t tmpfs tmpfs "$work"
        mkdir "$work/upper" "$work/ow" "$work/root"
        mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/ow" \
            "$work/root"
        mount -t proc proc "$work/root/proc"
        mount --rbind /dev "$work/root/dev"
        # No Mono or Gecko: nothing downloads, and the programs need neither. Windows not
        # managed by an X window manager: Wine draws their frames and captions itself, as
        # Windows does (the test X server has no window manager).
        chroot "$work/root" env HOME=/root WINEPREFIX=/root/.wine WINEDEBUG=-all \
            WINEDLLOVERRIDES="mscoree=;mshtml=" DISPLAY= sh -c "wineboot --init &&
            wine reg add \"HKCU\\Software\\Wine\\X11 Driver\" /v Managed /t REG_SZ /d N /f &&
            wineserver -w"
        cp -a "$work/root/root/.wine" "$3"
    ' sh "$root" "$work" "$cache/work/wine-prefix.new" >"$cache/work/wine-prefix.log" 2>&1 || {
        tail -20 "$cache/work/wine-prefix.log" >&2
        rm -rf "$cache/work/wine-prefix.new"
        fail "wineboot failed (log: $cache/work/wine-prefix.log)"
    }
    rmdir "$work"
    [ -f "$cache/work/wine-prefix.new/system.reg" ] || fail "wineboot made no prefix"
    echo "$prefix_stamp" >"$cache/work/wine-prefix.new/.tirva-prefix"
    rm -rf "$prefix"
    mv "$cache/work/wine-prefix.new" "$prefix"
    log "Wine prefix made in $(($(date +%s) - started)) s"
}

# One maker at a time: a second waits for the first, then finds its work done.
mkdir -p "$cache"
exec 9>>"$cache/.windows-root.lock"
if ! flock -n 9; then
    log "waiting for another run making the root"
    flock 9
fi
if [ -f "$root/.tirva-root" ] && [ "$(cat "$root/.tirva-root")" = "$stamp" ]; then
    log "cached: $root"
else
    [ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot)"
    command -v debootstrap >/dev/null || fail "debootstrap is missing (scripts/windows-deps.sh)"
    make_root
fi
if [ -f "$prefix/.tirva-prefix" ] && [ "$(cat "$prefix/.tirva-prefix")" = "$prefix_stamp" ]; then
    log "cached: $prefix"
else
    [ "$(id -u)" -eq 0 ] || fail "needs root (chroot)"
    make_prefix
fi
echo "$root"
