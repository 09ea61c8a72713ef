#!/usr/bin/env bash
# The window under Wine on an X server: it opens with its caption, lists both virtual
# readers, and reads from the token in the one chosen: the serial number and the user PIN's
# tries, told apart by reader (the token in "Virtual PCD 00 01" has had a wrong PIN). What the
# status line says is read back through the window's own "Копировать" into the clipboard,
# which Wine shares with X.
# Runs inside scripts/windows-world.sh --no-sim --xvfb:
#   window_e2e.sh PATH/UnblockTirvaWindows.exe [SCREENSHOT-DIR]
# tirva-token.exe is taken from beside the window's program. Screenshots go to SCREENSHOT-DIR.
set -uo pipefail
[ $# -ge 1 ] || { echo "usage: window_e2e.sh PATH/UnblockTirvaWindows.exe [DIR]" >&2; exit 2; }
exe=$1
shots=${2:-}
cli=$(dirname "$exe")/tirva-token.exe
[ -n "${TIRVA_SIM:-}" ] && [ -n "${WINDOWS_WORLD_PCSCD_LOG:-}" ] && [ -n "${DISPLAY:-}" ] ||
    { echo "window_e2e: run me inside scripts/windows-world.sh --xvfb" >&2; exit 2; }
for tool in xdotool xclip import; do
    command -v $tool >/dev/null || { echo "window_e2e: $tool is missing" >&2; exit 2; }
done
scratch=${WINDOWS_WORLD_DIR:?}
log=$WINDOWS_WORLD_PCSCD_LOG
readonly caption="Управление  Тирва-Windows"

failures=0
checks=0
fail() {
    failures=$((failures + 1))
    echo "FAILED $*"
}

shot() {
    [ -n "$shots" ] || return 0
    mkdir -p "$shots"
    import -window root "$shots/$1.png" 2>/dev/null || echo "window_e2e: no screenshot $1" >&2
}

give_up() {
    echo "window_e2e: $*" >&2
    shot failure
    sed 's/^/  window: /' "$scratch/window.log" >&2 2>/dev/null
    [ -z "${window_pid:-}" ] || kill "$window_pid" 2>/dev/null
    exit 1
}

# The window's process: a test that goes on driving a window that is gone only waits.
window_pid=
window_alive() {
    [ -z "$window_pid" ] && return 0
    kill -0 "$window_pid" 2>/dev/null && return 0
    local code=0
    wait "$window_pid" || code=$?
    window_pid=
    give_up "the window's process ended (exit status $code) before the test was done"
}

start_token() {
    local port=$1 protocol=$2 reader before i
    reader="Virtual PCD 00 0$((port - 35963))"
    before=$(grep -c "Card inserted into $reader" "$log")
    "$TIRVA_SIM" --port "$port" --protocol "$protocol" >>"$scratch/tirva-sim.log" 2>&1 &
    for ((i = 0; i < 100; i++)); do
        [ "$(grep -c "Card inserted into $reader" "$log")" -gt "$before" ] && return 0
        sleep 0.1
    done
    give_up "no token appeared in \"$reader\""
}

start_token 35963 t1
start_token 35964 t0
# One wrong PIN on the second token, through the command-line program: 2 tries left there.
printf '00000000\n12345678\n' | wine "$cli" --reader "Virtual PCD 00 01" --stdin change-pin \
    >/dev/null 2>&1
[ $? -eq 11 ] || give_up "the wrong PIN on the second token did not count"

wine "$exe" >"$scratch/window.log" 2>&1 &
window_pid=$!
window=
for ((i = 0; i < 600; i++)); do
    window_alive
    window=$(xdotool search --name "^$caption\$" 2>/dev/null | head -1)
    [ -n "$window" ] && break
    sleep 0.1
done
checks=$((checks + 1))
[ -n "$window" ] || give_up "no window with the caption \"$caption\" in 60 s"
[ "$(xdotool getwindowname "$window")" = "$caption" ] || fail "the caption is not \"$caption\""
sleep 1
eval "$(xdotool getwindowgeometry --shell "$window")"
shot window

# The window is driven from the keyboard, as its tab order gives it: the reader list (which
# has the focus when the window opens), "Изменить", "Разблокировать", "Статус" (user PIN),
# "Изменить", "Статус" (administrator), "Получить SN". Only the status line's context menu
# needs the mouse: the line lies across the bottom of the dialog (142 to 160 of its 166
# dialog units), so the point 9 % of the window's height above its bottom edge is on it,
# whatever the frame and the font make of the units.
keys() {
    window_alive
    xdotool key --clearmodifiers "$@"
    sleep 0.7
}

# The status line through the window's context menu ("Копировать") and the clipboard, into
# $status (no command substitution: give_up must end the test itself).
status=
status_text() {
    local i text=
    window_alive
    # xclip stays in the background to serve the selection, holding whatever output it was
    # given: a command substitution around it would wait for it to end.
    printf '' | xclip -selection clipboard -i >/dev/null 2>&1
    xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT - 4 - 9 * HEIGHT / 100)) click 3
    sleep 0.7
    keys Down Return
    for ((i = 0; i < 50; i++)); do
        window_alive
        text=$(xclip -selection clipboard -o 2>/dev/null | tr -d '\r')
        [ -n "$text" ] && break
        sleep 0.1
    done
    status=$text
}

expect_status() { # what it is for, the expected text
    status_text
    checks=$((checks + 1))
    [ "$status" = "$2" ] || fail "$1: the status line reads \"$status\", not \"$2\""
}

# A click on the status line makes the window the active one; the focus stays in the list.
xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT - 4 - 9 * HEIGHT / 100)) click 1
sleep 0.5

# The first reader; its tries and serial number.
keys Home
keys Tab Tab Tab space
expect_status "first reader, user PIN tries" "Попыток предъявления ПИН Пользователя: 3"
keys Tab Tab Tab space
expect_status "first reader, serial number" "Серийный номер: 123456789ABCDE"
shot serial
# The list open, showing both readers. Its popup is a window of its own (named after the
# program); Escape is pressed only once it shows, for without it Escape closes the window.
keys shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab alt+Down
popup_shown() { xdotool search --onlyvisible --name '^UnblockTirvaWindows$' >/dev/null 2>&1; }
for ((i = 0; i < 100; i++)); do
    popup_shown && break
    window_alive
    sleep 0.1
done
checks=$((checks + 1))
popup_shown || give_up "Alt+Down did not open the reader list in 10 s"
shot readers
keys Escape
for ((i = 0; i < 100; i++)); do
    popup_shown || break
    sleep 0.1
done
popup_shown && give_up "Escape did not close the reader list"
# The second reader: the token there has had a wrong PIN.
keys End
keys Tab Tab Tab space
expect_status "second reader, user PIN tries" "Попыток предъявления ПИН Пользователя: 2"
keys Tab Tab Tab space
expect_status "second reader, serial number" "Серийный номер: 123456789ABCDE"
shot done

echo "window_e2e: $checks checks, $failures failed"
[ $failures -eq 0 ]
