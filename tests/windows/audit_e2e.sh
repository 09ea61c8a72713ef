#!/usr/bin/env bash
# tirva-token.exe's audit record under Wine: the machine policy from
# HKLM\SOFTWARE\Policies\Tirva\TokenManager (wine reg add, as a script or Group Policy sets
# it), the JSON lines of its AuditFile (created here first: the program never creates it) and
# the Event Log source's registration. Wine's ReportEventW only traces, so what reaches the
# Event Log itself is on the real-Windows checklist; here the registration decides whether
# the record can be made. Runs inside scripts/windows-world.sh (one T=1 token):
#   audit_e2e.sh PATH/tirva-token.exe
set -uo pipefail
[ $# -eq 1 ] || { echo "usage: audit_e2e.sh PATH/tirva-token.exe" >&2; exit 2; }
exe=$1
[ -n "${WINDOWS_WORLD_ROOT:-}" ] && [ -n "${WINDOWS_WORLD_DIR:-}" ] ||
    { echo "audit_e2e: run me inside scripts/windows-world.sh" >&2; exit 2; }
scratch=$WINDOWS_WORLD_DIR
source "$(dirname "$0")/cli_checks.sh"

readonly reader="Virtual PCD 00 00" serial=123456789ABCDE
# The factory PIN is no secret here: it is the start of the serial, which every record
# carries. The token is given $pin first, with no policy.
readonly factory_pin=12345678 pin=Tq8vLm3x new_pin=Zr5wKp9d wrong_pin=Hb4nYc6s
readonly policy_key='HKLM\SOFTWARE\Policies\Tirva\TokenManager'
readonly source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Tirva Token Manager'
readonly audit_file='C:\ProgramData\Tirva\audit.jsonl'
readonly audit_path=$WINDOWS_WORLD_ROOT/root/.wine/drive_c/ProgramData/Tirva/audit.jsonl
readonly not_registered="источник событий «Tirva Token Manager» не зарегистрирован"
readonly not_recorded="Операция не выполнена, на токен ничего не отправлено"
readonly select="> 00 A4 04 0C 0C 54 49 52 56 41 5F 4D 49 4E 49 44 52"
readonly read_serial="> 80 FE 06 00 07"
readonly verify="> 00 20"
on=(--reader "$reader")

policy() { wine reg add "$policy_key" /v "$1" /t REG_SZ /d "$2" /f >/dev/null 2>&1; }

# The audit file's records from line FROM (0-based) on are the operations' pairs, one
# "OUTCOME NAME CODE" per pair: attempt then outcome, sharing their operation, by tirva-token,
# of change-pin, naming the reader and the token; and the file holds none of the secrets.
expect_pairs() {
    local from=$1
    shift
    checks=$((checks + 1))
    local problems
    problems=$(SECRETS="$pin $new_pin $wrong_pin" python3 - "$audit_path" "$from" "$reader" \
        "$serial" "$@" <<'PY'
import json, os, sys
path, start, reader, serial, *pairs = sys.argv[1:]
text = open(path, encoding="utf-8").read()
lines = text.splitlines()[int(start):]
problems = []
for secret in os.environ["SECRETS"].split():
    for shown in (secret, secret.encode().hex(), secret.encode().hex().upper()):
        if shown in text:
            problems.append("the file holds a secret")
if len(lines) != 2 * len(pairs):
    problems.append(f"{len(lines)} records, expected {2 * len(pairs)}")
else:
    records = [json.loads(line) for line in lines]
    for i, want in enumerate(pairs):
        attempt, outcome = records[2 * i], records[2 * i + 1]
        for r in (attempt, outcome):
            for name, value in (("program", "cli"), ("action", "change-pin"),
                                ("reader", reader), ("serial", serial)):
                if r.get(name) != value:
                    problems.append(f"pair {i}: {name} is {r.get(name)!r}, not {value!r}")
        if attempt.get("event") != "attempt" or outcome.get("event") != "outcome":
            problems.append(f"pair {i}: events {attempt.get('event')}, {outcome.get('event')}")
        if len(attempt.get("operation", "")) != 36 or \
                attempt.get("operation") != outcome.get("operation"):
            problems.append(f"pair {i}: operations {attempt.get('operation')}, "
                            f"{outcome.get('operation')}")
        got = f"{outcome.get('outcome')} {outcome.get('name')} {outcome.get('code')}"
        if got != want:
            problems.append(f"pair {i}: outcome {got}, expected {want}")
print("\n".join(problems))
PY
    )
    [ -z "$problems" ] || fail "the audit file: $problems"
}

# ---- No policy: the token is given the PIN of this run, and nothing is recorded.
mkdir -p "$(dirname "$audit_path")"
: >"$audit_path"
context="no policy"
run "$factory_pin
$pin
" "${on[@]}" --stdin change-pin
expect_status 0
checks=$((checks + 1))
[ ! -s "$audit_path" ] || fail "a record without a policy"

# ---- Audit = on, the event source not registered: the operation goes on, the failure to
# record said once; the file has the attempt and the outcome, the serial read right after
# SELECT.
policy Audit on
policy AuditFile "$audit_file"
context="on, the source not registered"
run "$pin
$new_pin
" "${on[@]}" --stdin --trace change-pin
expect_status 0
expect_err_has "$not_registered"
checks=$((checks + 1))
[ "$(grep -c "$not_registered" "$scratch/err")" -eq 1 ] || fail "not said once"
checks=$((checks + 1))
[ "$(grep '^> ' "$scratch/err" | head -2)" = "$select
$read_serial" ] || fail "the serial is not read right after SELECT"
expect_pairs 0 "success Ok 0"

# ---- Audit = required, the source not registered: exit 71 and no secret sent. The PIN
# typed is a wrong one: a VERIFY that reached the token would have cost a try.
policy Audit required
context="required, the source not registered"
run "$wrong_pin
$pin
" "${on[@]}" --stdin --trace change-pin
expect_status 71
expect_err_has "$not_recorded"
expect_err_has "$not_registered"
expect_err_lacks "$verify"
run "" "${on[@]}" tries user
expect_out "Попыток предъявления ПИН Пользователя: 3"
expect_pairs 0 "success Ok 0" "failure AuditNotRecorded 71"

# ---- The source registered, as the installer registers it: required goes on, nothing said.
wine reg add "$source_key" /v EventMessageFile /t REG_EXPAND_SZ /d 'C:\Tirva\tirva-events.dll' \
    /f >/dev/null 2>&1
wine reg add "$source_key" /v TypesSupported /t REG_DWORD /d 7 /f >/dev/null 2>&1
context="required, the source registered"
run "$new_pin
$pin
" "${on[@]}" --stdin change-pin
expect_status 0
expect_out "ПИН Пользователя успешно изменен."
checks=$((checks + 1))
[ ! -s "$scratch/err" ] || fail "something said on standard error"
expect_pairs 0 "success Ok 0" "failure AuditNotRecorded 71" "success Ok 0"
# The PIN is the one set above: the refused change never reached the token.
run "$pin
$pin
" "${on[@]}" --stdin change-pin
expect_status 0

echo "audit_e2e: $checks checks, $failures failed"
[ $failures -eq 0 ]
