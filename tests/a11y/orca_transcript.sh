#!/usr/bin/env bash
# By hand, not a test: the walk of atspi_window_test.py at a person's pace, with Orca, the
# GNOME screen reader, listening beside it; prints what Orca said, read from its debug log
# (Orca logs every utterance, whether or not a speech synthesiser runs). Needs Orca, which the
# set-up does not install (apt-get install orca). Inside the PC/SC world, as root:
#
#   scripts/pcsc-world.sh --sim t1 -- tests/a11y/orca_transcript.sh \
#       build/ui/main/UnblockTirvaWindows [PACE-SECONDS]
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 UNBLOCK_TIRVA_WINDOWS [PACE-SECONDS]" >&2; exit 2; }
here=$(dirname "$(readlink -f "$0")")
program=$(readlink -f "$1")
pace=${2:-1.5}
command -v orca >/dev/null || { echo "orca_transcript: Orca is not installed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/orca-transcript.XXXXXX")
xvfb_pid=
cleanup() {
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for ((i = 0; i < 600; i++)); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
export DISPLAY=:$(head -n1 "$work/display")
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime LANG=C.UTF-8
mkdir -m 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb ATSPI_TEST_PACE=$pace
export ORCA_LOG=$work/orca.out PROGRAM=$program HERE=$here WORK=$work

# Orca first, as a user has it; the walk once Orca has started, and Orca stopped once it has
# had time to say the last of it.
dbus-run-session -- bash -c '
    orca --debug-file "$ORCA_LOG" -u "$WORK/orca-prefs" >"$WORK/orca.err" 2>&1 &
    orca=$!
    for ((i = 0; i < 600; i++)); do
        grep -q "Startup complete" "$ORCA_LOG" 2>/dev/null && break
        sleep 0.1
    done
    status=0
    /usr/bin/python3 "$HERE/atspi_window_test.py" "$PROGRAM" "$WORK/window.log" "" || status=$?
    sleep 10
    # Orca may hang on its way out trying to reach a synthesiser that is not there.
    kill "$orca"
    for ((i = 0; i < 50; i++)); do
        kill -0 "$orca" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$orca" 2>/dev/null || true
    wait "$orca" 2>/dev/null || true
    exit "$status"
' 2>&1 | grep --line-buffered -v "Failed to set fd limit\|dbus-daemon\[" || true
echo "What Orca said:"
grep -a "SPEECH OUTPUT:" "$work/orca.out" | sed "s/^.*SPEECH OUTPUT: //; s/{'established'[^}]*}\$//"
