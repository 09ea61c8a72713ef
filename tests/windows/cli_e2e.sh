#!/usr/bin/env bash
# tirva-token.exe end to end under Wine: winscard, the root's pcscd, vpcd and virtual tokens
# started here afresh for each protocol (T=1 in "Virtual PCD 00 00", T=0 in "Virtual PCD 00 01").
# Runs inside scripts/windows-world.sh --no-sim:
#   cli_e2e.sh PATH/tirva-token.exe
# The texts are the system's own; the token's factory values are in sim/README.md.
set -uo pipefail
[ $# -eq 1 ] || { echo "usage: cli_e2e.sh PATH/tirva-token.exe" >&2; exit 2; }
exe=$1
[ -n "${TIRVA_SIM:-}" ] && [ -n "${WINDOWS_WORLD_PCSCD_LOG:-}" ] ||
    { echo "cli_e2e: run me inside scripts/windows-world.sh" >&2; exit 2; }
scratch=${WINDOWS_WORLD_DIR:?}
log=$WINDOWS_WORLD_PCSCD_LOG

readonly pin=12345678 admin=0123456789ABCDEF
readonly pin_changed="ПИН Пользователя успешно изменен."
readonly unblocked="ПИН Пользователя успешно разблокирован"
readonly unblocked_and_set="ПИН Пользователя успешно разблокирован и установлен"
readonly admin_changed="Пароль Администратора успешно изменен."
# A wrong or blocked secret: the message begins with these words (what follows, such as the
# tries left, is the command-line program's own and tested with the Linux build).
readonly wrong_pin="tirva-token: Неправильный ПИН"
readonly wrong_admin="tirva-token: Неправильный"
readonly blocked="заблокирован"

source "$(dirname "$0")/cli_checks.sh"

# A fresh token in the reader of PORT (35963: "Virtual PCD 00 00", 35964: "... 00 01").
token_pid=
token_reader=
start_token() {
    local port=$1 protocol=$2 before i
    shift 2
    token_reader="Virtual PCD 00 0$((port - 35963))"
    before=$(grep -c "Card inserted into $token_reader" "$log")
    "$TIRVA_SIM" --port "$port" --protocol "$protocol" "$@" >>"$scratch/tirva-sim.log" 2>&1 &
    token_pid=$!
    for ((i = 0; i < 100; i++)); do
        [ "$(grep -c "Card inserted into $token_reader" "$log")" -gt "$before" ] && return 0
        sleep 0.1
    done
    echo "cli_e2e: no token appeared in \"$token_reader\"" >&2
    cat "$scratch/tirva-sim.log" "$log" >&2
    exit 1
}

stop_token() {
    local before i
    before=$(grep -c "Card removed from $token_reader" "$log")
    kill "$token_pid"
    wait "$token_pid" 2>/dev/null
    for ((i = 0; i < 100; i++)); do
        [ "$(grep -c "Card removed from $token_reader" "$log")" -gt "$before" ] && return 0
        sleep 0.1
    done
}

# ---- Both readers are listed, empty or not.
context=readers
run "" readers
expect_status 0
expect_out "Virtual PCD 00 00
Virtual PCD 00 01"

for protocol in t1 t0; do
    if [ $protocol = t1 ]; then port=35963; else port=35964; fi
    start_token $port $protocol
    reader=$token_reader
    on=(--reader "$reader")

    context="$protocol serial"
    run "" "${on[@]}" serial
    expect_status 0
    expect_out "Серийный номер: 123456789ABCDE"
    run "" "${on[@]}" --json serial
    expect_status 0
    checks=$((checks + 1))
    grep -qF '"serial":"123456789ABCDE"' "$scratch/out" || fail "no serial in the JSON"

    context="$protocol tries"
    run "" "${on[@]}" tries user
    expect_status 0
    expect_out "Попыток предъявления ПИН Пользователя: 3"
    run "" "${on[@]}" tries admin
    expect_status 0
    expect_out "Попыток предъявления пароля Администратора: 10"

    context="$protocol change PIN"
    run "$pin
4321
" "${on[@]}" --stdin change-pin
    expect_status 0
    expect_out "$pin_changed"

    context="$protocol wrong PIN"
    run "$pin
5678
" "${on[@]}" --stdin change-pin
    expect_status 11
    expect_err_has "$wrong_pin"
    run "" "${on[@]}" tries user
    expect_out "Попыток предъявления ПИН Пользователя: 2"

    # The trace shows every APDU, but of the PIN only its length.
    context="$protocol trace"
    run "4321
$pin
" "${on[@]}" --stdin --trace change-pin
    expect_status 0
    expect_out "$pin_changed"
    expect_err_has "> 00 20 00 01 08 [8 bytes hidden]"
    expect_err_has "< 90 00"
    expect_err_lacks "34 33 32 31"
    expect_err_lacks "31 32 33 34 35 36 37 38"
    expect_err_lacks "4321"
    expect_err_lacks "$pin"
    run "" "${on[@]}" tries user
    expect_out "Попыток предъявления ПИН Пользователя: 3"

    context="$protocol blocked"
    for left in 2 1 0; do
        run "00000000
$pin
" "${on[@]}" --stdin change-pin
        expect_status 11
    done
    run "$pin
4321
" "${on[@]}" --stdin change-pin
    expect_status 12
    expect_err_has "$blocked"

    # status on every reader as CSV, byte for byte (CRLF, not the CR CR LF of Windows' text
    # mode): the blocked PIN read, not failed, and the other reader empty.
    context="$protocol status"
    run "" --all --csv status
    expect_status 0
    row="$reader,123456789ABCDE,0,true,10,false,0"
    if [ $protocol = t1 ]; then
        rows="$row\r\nVirtual PCD 00 01,,,,,,"
    else
        rows="Virtual PCD 00 00,,,,,,\r\n$row"
    fi
    checks=$((checks + 1))
    printf "reader,serial,user_tries,user_blocked,admin_tries,admin_blocked,code\r\n$rows\r\n" |
        cmp -s - "$scratch/out.raw" || fail "the CSV is not as written: $(od -c "$scratch/out.raw")"

    context="$protocol unblock with a new PIN"
    run "$admin
2468
" "${on[@]}" --stdin unblock --new-pin
    expect_status 0
    expect_out "$unblocked_and_set"
    run "2468
$pin
" "${on[@]}" --stdin change-pin
    expect_status 0
    expect_out "$pin_changed"

    context="$protocol change admin password"
    run "$admin
Qwerty-12345678!
" "${on[@]}" --stdin change-admin
    expect_status 0
    # The new key's check value, as OpenSSL's DES-EDE gives it for that password.
    expect_out "$admin_changed
Контрольное значение ключа: 10130E"
    run "$admin
" "${on[@]}" --stdin unblock
    expect_status 11
    expect_err_has "$wrong_admin"
    run "Qwerty-12345678!
" "${on[@]}" --stdin unblock
    expect_status 0
    expect_out "$unblocked"

    stop_token
done

# ---- Windows-1251 on Windows: a token whose PIN is "пин1" in Windows-1251 (EF E8 ED 31)
# accepts "пин1" typed as UTF-8; a character Windows-1251 lacks is refused before anything
# is sent (the wrong current PIN would otherwise cost a try).
context="Windows-1251"
start_token 35963 t1 --pin $'\xef\xe8\xed1'
run "пин1
$pin
" --reader "Virtual PCD 00 00" --stdin change-pin
expect_status 0
expect_out "$pin_changed"
run "00000000
12☺4
" --reader "Virtual PCD 00 00" --stdin change-pin
expect_status 65
expect_err_has "Windows-1251"
run "" --reader "Virtual PCD 00 00" tries user
expect_out "Попыток предъявления ПИН Пользователя: 3"

# A "?" piped in may be what PowerShell made of a character its $OutputEncoding lacks: as a
# current PIN it would spend a try, as a new one it would be set, as a master secret it would
# give a key nobody can derive again. Each is refused with the remedy, nothing sent.
context="question mark from a pipe"
readonly remedy='$OutputEncoding = [System.Text.UTF8Encoding]::new($false)'
run "???1
$pin
" --reader "Virtual PCD 00 00" --stdin change-pin
expect_status 65
expect_err_has "$remedy"
run "$pin
12?4
" --reader "Virtual PCD 00 00" --stdin change-pin
expect_status 65
expect_err_has "$remedy"
run "??????? ??????-??????? 2026
" --reader "Virtual PCD 00 00" --stdin unblock --master --master-check 4CA5B8
expect_status 65
expect_err_has "$remedy"
run "" --reader "Virtual PCD 00 00" tries user
expect_out "Попыток предъявления ПИН Пользователя: 3"
run "" --reader "Virtual PCD 00 00" tries admin
expect_out "Попыток предъявления пароля Администратора: 10"
run "$pin
4321
" --reader "Virtual PCD 00 00" --stdin change-pin
expect_status 0
expect_out "$pin_changed"
stop_token

# ---- At the console, which Wine makes of a pseudo-terminal: the prompts show and what is
# typed does not; the keys reach the token in Windows-1251 as they do from a pipe; a wrong
# PIN is told there; Ctrl-Z at a prompt ends the input and nothing is done.
drive() {
    python3 "$(dirname "$0")/console_drive.py" "$@" >"$scratch/console" 2>&1
    status=$(sed -n 's/^\[exit \([0-9]*\)\]$/\1/p' "$scratch/console")
    status=${status:-255}
    cp "$scratch/console" "$scratch/out"
    : >"$scratch/err"
}
expect_console_has() {
    checks=$((checks + 1))
    grep -qF -- "$1" "$scratch/console" || fail "the console does not show: $1"
}
expect_console_lacks() {
    checks=$((checks + 1))
    ! grep -qF -- "$1" "$scratch/console" || fail "the console shows: $1"
}
readonly current_prompt="Текущий ПИН пользователя:"
readonly new_prompt="Новый ПИН:"
readonly repeat_prompt="Повторите новый ПИН:"
console=(-- wine "$exe" --reader "Virtual PCD 00 00" change-pin)

context="console"
start_token 35963 t1 --pin $'\xef\xe8\xed1'
drive "$current_prompt" "пин1" "$new_prompt" "Ыкл98765" "$repeat_prompt" "Ыкл98765" "${console[@]}"
expect_status 0
expect_console_has "$current_prompt"
expect_console_has "$pin_changed"
expect_console_lacks "пин1"
expect_console_lacks "Ыкл98765"
run "Ыкл98765
$pin
" --reader "Virtual PCD 00 00" --stdin change-pin
expect_status 0
expect_out "$pin_changed"

drive "$current_prompt" "00000000" "$new_prompt" "11111111" "$repeat_prompt" "11111111" \
    "${console[@]}"
expect_status 11
expect_console_has "$wrong_pin"

drive "$current_prompt" "^Z" "${console[@]}"
expect_status 65
expect_console_lacks "$new_prompt"
run "" --reader "Virtual PCD 00 00" tries user
expect_out "Попыток предъявления ПИН Пользователя: 2"
stop_token

# The helpdesk unblock: the holder's side waits with the token held while the helpdesk's
# side answers the challenge it showed; the answer goes in on the same standard input.
context="remote unblock"
start_token 35963 t1
fifo=$scratch/answer.fifo
rm -f "$fifo"
mkfifo "$fifo"
wine "$exe" --reader "Virtual PCD 00 00" --stdin unblock --remote --new-pin <"$fifo" \
    >"$scratch/holder.raw" 2>"$scratch/holder.err" &
holder=$!
exec 3>"$fifo"
printf '2468\n' >&3
challenge=
for ((i = 0; i < 300; i++)); do
    challenge=$(tr -d '\r' <"$scratch/holder.raw" | sed -n 's/^Запрос: //p')
    [ -n "$challenge" ] && break
    sleep 0.1
done
checks=$((checks + 1))
[ -n "$challenge" ] || fail "the holder's side showed no challenge"
run "$admin
" --stdin respond "$challenge"
expect_status 0
answer=$(sed -n 's/^Ответ: //p' "$scratch/out")
printf '%s\n' "$answer" >&3
exec 3>&-
status=0
wait "$holder" || status=$?
tr -d '\r' <"$scratch/holder.raw" >"$scratch/out"
tr -d '\r' <"$scratch/holder.err" >"$scratch/err"
expect_status 0
checks=$((checks + 1))
grep -qxF "$unblocked_and_set" "$scratch/out" || fail "the holder's side did not unblock"
run "2468
$pin
" --reader "Virtual PCD 00 00" --stdin change-pin
expect_status 0
expect_out "$pin_changed"
rm -f "$fifo"
stop_token

# Per-token keys: a key derived from a master secret and the token's serial (its check value
# and the helpdesk's answer as Python's hashlib and OpenSSL compute them), and back.
context="per-token keys"
start_token 35963 t1
master="Пример мастер-секрета 2026"
on=(--reader "Virtual PCD 00 00")
run "$admin
$master
" "${on[@]}" --stdin change-admin --master --serial 123456789ABCDE --master-check 4CA5B8
expect_status 0
expect_out "$admin_changed
Контрольное значение ключа: 0616E2"
run "$master
" "${on[@]}" --stdin unblock --master --master-check 4CA5B8
expect_status 0
expect_out "Серийный номер: 123456789ABCDE
$unblocked"
run "$master
" --stdin respond --master --serial "12 34 56 78 9A BC DE" --master-check 4CA5B8 \
    1603 EBDF 1C8A 2E72 06
expect_status 0
expect_out "Серийный номер: 123456789ABCDE
Ответ: FF62 BF5F AF09 3CF7 8B
Контрольное значение ключа: 0616E2"
run "$master
$admin
" "${on[@]}" --stdin change-admin --current-master --current-master-check 4CA5B8 \
    --serial 123456789ABCDE
expect_status 0
expect_out "$admin_changed
Контрольное значение ключа: 33C4CB"
stop_token

echo "cli_e2e: $checks checks, $failures failed"
[ $failures -eq 0 ]
