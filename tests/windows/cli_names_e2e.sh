#!/usr/bin/env bash
# tirva-token.exe under Wine with a reader named in Cyrillic, then with the smart-card service
# gone. Runs inside scripts/windows-world.sh --reader-name "Считыватель Тирва" --sim t1:
#   cli_names_e2e.sh PATH/tirva-token.exe
# The reader's name comes back as pcscd has it, whatever Wine's ANSI code page, and names the
# reader on the command line. Once the service stops (as Windows' stops with its last reader),
# looking for readers finds none (exit 9); an operation on a named reader says the service is
# missing (exit 10).
# Wine 10's winscard lists each name that is not ASCII followed by pieces of it, in its A and
# W forms alike (its copy of the multi-string steps through the UTF-8 names by their UTF-16
# lengths), and those pieces are no readers: the listing is checked for the whole names, and
# the reader holding the token is not looked for by its state, which fails on the pieces.
set -uo pipefail
[ $# -eq 1 ] || { echo "usage: cli_names_e2e.sh PATH/tirva-token.exe" >&2; exit 2; }
exe=$1
[ -n "${WINDOWS_WORLD_PCSCD_PID:-}" ] ||
    { echo "cli_names_e2e: run me inside scripts/windows-world.sh" >&2; exit 2; }
scratch=${WINDOWS_WORLD_DIR:?}
source "$(dirname "$0")/../../scripts/lib.sh"

readonly name="Считыватель Тирва"
readonly serial="Серийный номер: 123456789ABCDE"
source "$(dirname "$0")/cli_checks.sh"

context="the readers"
run '' readers
checks=$((checks + 1))
[ "$status" -eq 0 ] && [ "$(head -1 "$scratch/out")" = "$name 00 00" ] &&
    grep -qxF "$name 00 01" "$scratch/out" || fail "not both readers by name"

context="the reader named"
run '' --reader "$name 00 00" serial
expect 0 "$serial"
run '' --reader "$name 00 00" tries user
expect 0 "Попыток предъявления ПИН Пользователя: 3"

# The service stops, as Windows' does when the last reader is unplugged.
stop_pids "$WINDOWS_WORLD_PCSCD_PID"
context="no service: readers"
run '' readers
expect 9 "Считыватели отсутствуют"
context="no service: --all"
run '' --all serial
expect 9 "Считыватели отсутствуют"
context="no service: the reader holding a token"
run '' serial
expect 9 "Считыватели отсутствуют"
context="no service: a named reader"
run '' --reader "$name 00 00" serial
expect 10 "Служба смарт-карт не найдена"

echo "cli_names_e2e: $checks checks, $failures failed"
[ $failures -eq 0 ]
