#!/usr/bin/env bash
# Cores of the desktop program hold no secret: one taken while the credential dialog is open
# with all three fields filled, one after the dialog closed and the operation ran. The window
# runs on a private X server, driven with xdotool as a user drives it, against the virtual
# token; the new PIN is pasted from the clipboard (as a copied line, with its line break),
# its repetition typed. Run inside scripts/pcsc-world.sh --sim t1 (needs root, for gdb to
# attach).
#
#   window_core_test.sh UNBLOCK_TIRVA_WINDOWS TIRVA_TOKEN
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 UNBLOCK_TIRVA_WINDOWS TIRVA_TOKEN" >&2; exit 2; }
window_program=$1
cli=$2
scan=$(dirname "$(readlink -f "$0")")/core_scan.sh
reader="Virtual PCD 00 00"

# PINs that nothing else in the process holds: the current one, set with tirva-token first
# and typed, with Cyrillic letters so that UTF-8 and Windows-1251 differ; the new one pasted
# and typed again, in ASCII, as X11 carries a pasted ASCII text through the most buffers.
current_pin="Жq7Щ#ю2ф"
new_pin="Qz7!pL4s"
later_pin="n3Кw8Дv1"

work=$(mktemp -d "${TMPDIR:-/tmp}/window-core.XXXXXX")
xvfb_pid=
window_pid=
clipboard_pid=
cleanup() {
    for pid in $window_pid $clipboard_pid $xvfb_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "window_core_test: $*" >&2
    # What the program and the X server said (warnings; neither logs a secret).
    for log in window xvfb; do
        [ -s "$work/$log.log" ] && sed "s/^/  $log: /" "$work/$log.log" >&2
    done
    # What the program showed then (a message box says why a dialog stayed open).
    if [ -n "${window_pid:-}" ]; then
        for id in $(xdotool search --pid "$window_pid" --onlyvisible --name '' 2>/dev/null); do
            echo "  window shown: $(xdotool getwindowname "$id" 2>/dev/null)" >&2
        done
    fi
    exit 1
}

# Waits up to 60 s for a command to succeed (a loaded machine runs the window slowly).
wait_for() {
    local i
    for ((i = 0; i < 600; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

# A program that binds its symbols lazily leaves, at each function's first call, whatever the
# argument registers held on the stack (a secret a copy has just passed through, sometimes):
# the cores below would catch that only now and then.
readelf -d "$window_program" | grep -q 'FLAGS.*BIND_NOW' ||
    fail "the window's program binds its symbols lazily (link it with -z now)"

printf '12345678\n%s\n' "$current_pin" | "$cli" --reader "$reader" --stdin change-pin >/dev/null ||
    fail "tirva-token could not set the current PIN"

# A display of its own: Xvfb picks a free number and writes it to descriptor 3.
started=$SECONDS
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
wait_for test -s "$work/display" || fail "Xvfb did not start"
echo "window_core_test: Xvfb started after $((SECONDS - started)) s" >&2
export DISPLAY=:$(head -n1 "$work/display")

export HOME=$work XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=xcb
unset QT_IM_MODULE XMODIFIERS
"$window_program" >"$work/window.log" 2>&1 &
window_pid=$!

main_window=
# The window of the program's with exactly this title.
find_window() {
    local id
    for id in $(xdotool search --pid "$window_pid" --onlyvisible --name ''); do
        if [ "$(xdotool getwindowname "$id")" = "$1" ]; then
            echo "$id"
            return 0
        fi
    done
    return 1
}
wait_for find_window "Управление  Тирва-Windows" || fail "the main window did not appear"
main_window=$(find_window "Управление  Тирва-Windows")
xdotool windowfocus --sync "$main_window"

# The reader list has the focus; the next control is the user PIN's "Изменить".
xdotool key --delay 50 Tab space
wait_for find_window "Смена ПИН пользователя" || fail "the credential dialog did not appear"
dialog=$(find_window "Смена ПИН пользователя")
xdotool windowfocus --sync "$dialog"
# Current PIN, then (the hidden check box is skipped) the new PIN, pasted, and its repetition.
# The clipboard's owner is another program, as when the PIN was copied from a password manager
# or a file: xclip, serving it until the test ends.
printf '%s\n' "$new_pin" | xclip -quiet -selection clipboard -i >/dev/null 2>&1 &
clipboard_pid=$!
wait_for xclip -selection clipboard -o || fail "xclip did not take the clipboard"
xdotool type --delay 60 "$current_pin"
xdotool key --delay 50 Tab
xdotool key --delay 50 ctrl+v
xdotool key --delay 50 Tab
xdotool type --delay 60 "$new_pin"
sleep 0.5

status=0
"$scan" "$window_pid" "with the dialog open, after typing and pasting" \
    +dialog-title="Смена ПИН пользователя" current="$current_pin" new="$new_pin" || status=$?
[ $status -le 1 ] || exit 1
open_status=$status

xdotool key Return
wait_for eval '! find_window "Смена ПИН пользователя"' ||
    fail "the credential dialog did not close"
# The operation has the token to itself: a serial read waits for it to end, if it has begun.
# The result's status text, a control of the scan, shows that the window got that far; on a
# loaded machine the operation may start after the read, so the scan is taken again (a few
# times at most) until the control is there.
"$cli" --reader "$reader" serial >/dev/null || fail "tirva-token could not read the serial number"
for attempt in 1 2 3 4 5; do
    sleep 1
    status=0
    "$scan" "$window_pid" "after the dialog closed and the operation ran" \
        +result="ПИН Пользователя успешно изменен." current="$current_pin" new="$new_pin" ||
        status=$?
    [ $status -le 1 ] && break
done
[ $status -le 1 ] || exit 1
after_status=$status

# The window's change went through with what was typed: the new PIN is now the token's.
printf '%s\n%s\n' "$new_pin" "$later_pin" | "$cli" --reader "$reader" --stdin change-pin >/dev/null ||
    fail "the PIN typed in the window did not become the token's PIN"

[ $open_status -eq 0 ] || fail "a core with the dialog open holds a secret"
[ $after_status -eq 0 ] || fail "a core after the operation holds a secret"
echo "window_core_test: no secret in either core"
