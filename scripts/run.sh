#!/usr/bin/env bash
# Installs what is needed, builds, and starts the desktop program: on the system's readers
# when a pcscd serves them, else beside a virtual token in a private PC/SC world.
set -euo pipefail
top=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=DISPLAY,XAUTHORITY,WAYLAND_DISPLAY,XDG_RUNTIME_DIR "$0" "$@"
fi
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"

program=${BUILD_DIR:-$top/build}/ui/main/UnblockTirvaWindows
if [ ! -x "$program" ]; then
    echo "Built. The desktop program is not part of this build yet." >&2
    exit 0
fi
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: start this from a desktop session." >&2
    exit 1
fi

# The program itself runs as the user who called sudo, with that user's settings.
as_user=()
if [ -n "${SUDO_UID:-}" ] && [ "$SUDO_UID" != 0 ]; then
    home=$(getent passwd "$SUDO_UID" | cut -d: -f6)
    as_user=(setpriv --reuid="$SUDO_UID" --regid="$SUDO_GID" --init-groups
        env HOME="$home" USER="$SUDO_USER" LOGNAME="$SUDO_USER")
fi

if [ -S /run/pcscd/pcscd.comm ]; then
    exec "${as_user[@]}" "$program"
fi
cat <<'TEXT'
No pcscd serves readers here: the program starts beside a virtual token in reader
"Virtual PCD 00 00". Its user PIN is 12345678 and its administrator password
0123456789ABCDEF (see sim/README.md).
TEXT
exec "$top/scripts/demo-world.sh" -- "${as_user[@]}" "$program"
