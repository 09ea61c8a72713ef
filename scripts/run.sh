#!/usr/bin/env bash
# Installs what is missing, builds what changed, and starts the desktop program: on the
# system's readers when a pcscd serves them, else beside a virtual token in a private PC/SC
# world (which needs root: asked for through sudo unless this runs as root).
set -euo pipefail
source "$(dirname "$(readlink -f "$0")")/lib.sh"

"$top/scripts/install-deps.sh" build run
BUILD_TARGETS="UnblockTirvaWindows tirva-sim" "$top/scripts/build.sh"

program=${BUILD_DIR:-$top/build}/ui/main/UnblockTirvaWindows
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    fail "no display: start this from a desktop session"
fi
# The program runs as the user who started this, with that user's settings, also when that
# user started it through sudo or when the world below needs sudo.
as_user=()
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_UID:-}" ] && [ "$SUDO_UID" != 0 ]; then
    as_user=(setpriv --reuid="$SUDO_UID" --regid="$SUDO_GID" --init-groups
        env HOME="$(getent passwd "$SUDO_UID" | cut -d: -f6)" USER="$SUDO_USER"
        LOGNAME="$SUDO_USER")
fi
if [ -S /run/pcscd/pcscd.comm ]; then
    exec "${as_user[@]}" "$program"
fi

cat <<'TEXT'
No pcscd serves readers here: the program starts beside a virtual token in reader
"Virtual PCD 00 00". Its user PIN is 12345678 and its administrator password
0123456789ABCDEF (see sim/README.md).
TEXT
world=("$top/scripts/demo-world.sh" --)
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || fail "the private PC/SC world needs root: run this as root"
    world=(sudo --preserve-env=DISPLAY,XAUTHORITY,WAYLAND_DISPLAY,XDG_RUNTIME_DIR "${world[@]}")
    as_user=(setpriv --reuid="$(id -u)" --regid="$(id -g)" --init-groups
        env HOME="$HOME" USER="$(id -un)" LOGNAME="$(id -un)")
fi
exec "${world[@]}" "${as_user[@]}" "$program"
