#!/usr/bin/env bash
# The window as a screen reader meets it on Linux: on a private X server, with a private D-Bus
# session bus and the AT-SPI bus that it starts, read with pyatspi as Orca reads it, driven
# with xdotool's keys, on the virtual token (atspi_window_test.py says what is checked). Run
# inside scripts/pcsc-world.sh --sim t1 (a token with its factory secrets in
# "Virtual PCD 00 00"); everything started here dies with the world's PID namespace.
#
#   atspi_window_test.sh UNBLOCK_TIRVA_WINDOWS [SCREENSHOT-DIR]
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 UNBLOCK_TIRVA_WINDOWS [SCREENSHOT-DIR]" >&2; exit 2; }
here=$(dirname "$(readlink -f "$0")")
program=$(readlink -f "$1")
shots=${2:-}
# Debian's Python, which has pyatspi, whatever python3 comes first on the PATH.
python=/usr/bin/python3
for tool in Xvfb xdotool dbus-run-session /usr/libexec/at-spi-bus-launcher; do
    command -v "$tool" >/dev/null || { echo "atspi_window_test: $tool is missing" >&2; exit 2; }
done
"$python" -c 'import pyatspi' 2>/dev/null ||
    { echo "atspi_window_test: python3-pyatspi is missing (scripts/install-deps.sh test)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/atspi-window.XXXXXX")
xvfb_pid=
cleanup() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# A display of its own: Xvfb picks a free number and writes it to descriptor 3.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for ((i = 0; i < 600; i++)); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
    sleep 0.1
done
[ -s "$work/display" ] || { echo "atspi_window_test: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")

# A home of its own: the window's profile, and the AT-SPI bus's socket under ~/.cache.
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb NO_AT_BRIDGE=0
unset QT_IM_MODULE XMODIFIERS QT_LINUX_ACCESSIBILITY_ALWAYS_ON AT_SPI_BUS_ADDRESS
# dbus-run-session ends its bus when the test ends; the AT-SPI bus and registry it started
# end with the world.
status=0
dbus-run-session -- "$python" "$here/atspi_window_test.py" "$program" "$work/window.log" \
    "$shots" 2>&1 | grep -v 'Failed to set fd limit' || status=${PIPESTATUS[0]}
exit "$status"
