#!/usr/bin/env bash
# The Debian package: built by cpack from this build tree, unpacked into a scratch root with
# dpkg -x, its programs started from there, and its dependencies resolved by apt.
#   package_test.sh CPACK CPACK_CONFIG
set -euo pipefail
readonly cpack=$1 config=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "package_test: $*" >&2
    exit 1
}

"$cpack" -G DEB --config "$config" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
echo "built $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB"

# What the package asks of the system: the shared libraries' packages, pcscd recommended.
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
for package in libc6 libstdc++6 libpcsclite1 libssl3 libqt6core6 libqt6gui6 libqt6widgets6; do
    [[ ", $depends," == *", $package "* || ", $depends," == *", $package,"* ]] ||
        fail "Depends lacks $package"
done
[[ $(dpkg-deb --field "$deb" Recommends) == *pcscd* ]] || fail "pcscd is not recommended"
[ "$(dpkg-deb --field "$deb" Package)" = unblock-tirva ] || fail "wrong package name"

root=$work/root
dpkg -x "$deb" "$root"
for file in usr/bin/UnblockTirvaWindows usr/bin/tirva-token usr/bin/tirva-sim \
    usr/share/applications/unblock-tirva.desktop usr/share/doc/unblock-tirva/README.md; do
    [ -s "$root/$file" ] || fail "the package lacks /$file"
done
for size in 16 32 48 64 128 256; do
    icon=$root/usr/share/icons/hicolor/${size}x$size/apps/unblock-tirva.png
    [[ $(file -b "$icon") == "PNG image data, $size x $size,"* ]] ||
        fail "no ${size}x$size icon: $(file -b "$icon" 2>&1)"
done
desktop-file-validate "$root/usr/share/applications/unblock-tirva.desktop" ||
    fail "the desktop entry is not valid"
grep -qx 'Exec=UnblockTirvaWindows' "$root/usr/share/applications/unblock-tirva.desktop" ||
    fail "the desktop entry does not start the program"

# The installed programs start: every library they need is found, and they run.
for program in UnblockTirvaWindows tirva-token tirva-sim; do
    ! ldd "$root/usr/bin/$program" | grep -q 'not found' || fail "$program lacks a library"
done
"$root/usr/bin/tirva-token" --help | grep -q '^usage: tirva-token' || fail "tirva-token --help"
"$root/usr/bin/tirva-token" --version | grep -qx 'tirva-token [0-9.]*' ||
    fail "tirva-token --version"
"$root/usr/bin/tirva-sim" --help | grep -q '^usage: tirva-sim' || fail "tirva-sim --help"
# The window takes no arguments: it is up when it is still running, off-screen, a while
# later (timeout ends it with 124); a failed start ends it sooner with another status.
status=0
env QT_QPA_PLATFORM=offscreen HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
    timeout 3 "$root/usr/bin/UnblockTirvaWindows" >"$work/gui.log" 2>&1 || status=$?
[ $status -eq 124 ] || { cat "$work/gui.log" >&2; fail "the window did not start ($status)"; }

# apt finds every dependency (on this machine, installed or in Debian 12's archive).
apt-get install --simulate --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt cannot satisfy the dependencies"; }
echo "the package installs, and its programs start"
