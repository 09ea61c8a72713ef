#!/usr/bin/env bash
# The installer under Wine, silently: it installs the portable folder's files into the
# folder asked for, a Start-menu entry, an uninstall entry and the audit record's Event Log
# source; the installed tirva-token.exe runs and reads the machine policy from the registry;
# the uninstaller takes it all away again. Runs inside scripts/windows-world.sh:
#   installer_e2e.sh PATH/UnblockTirvaWindows-VERSION-setup.exe PATH/portable.txt
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: installer_e2e.sh SETUP.exe portable.txt" >&2; exit 2; }
setup=$1
list=$2
drive_c=${WINDOWS_WORLD_ROOT:?run me inside scripts/windows-world.sh}/root/.wine/drive_c
target=$drive_c/Tirva
menu="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/UnblockTirvaWindows.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\UnblockTirvaWindows'
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Tirva Token Manager'
policy_key='HKLM\SOFTWARE\Policies\Tirva\TokenManager'
failures=0
checks=0
check() { # what, then the command that must succeed
    local what=$1
    shift
    checks=$((checks + 1))
    "$@" || { failures=$((failures + 1)); echo "FAILED $what"; }
}

wine "$setup" /S '/D=C:\Tirva'
check "the installer exits 0" [ $? -eq 0 ]
while read -r file; do
    check "installed: $file" [ -f "$target/$file" ]
done <"$list"
check "the uninstaller is installed" [ -f "$target/uninstall.exe" ]
check "the Start-menu entry exists" [ -f "$menu" ]
check "the uninstall entry names the program" \
    sh -c "wine reg query '$key' /v DisplayName | tr -d '\r' | grep -q 'UnblockTirvaWindows\$'"
version=$(wine 'C:\Tirva\tirva-token.exe' --version | tr -d '\r')
check "the installed tirva-token.exe runs ($version)" [ -n "$version" ]
# reg query VALUE: the value's type and data, as "TYPE DATA".
reg_value() {
    wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
        sed -n "s/^ *$2 \{4\}\(REG_[A-Z_]*\) \{4\}/\1 /p"
}
check "the event source names the installed message DLL" \
    [ "$(reg_value "$source_key" EventMessageFile)" = 'REG_SZ C:\Tirva\tirva-events.dll' ]
check "the event source supports errors, warnings and information" \
    [ "$(reg_value "$source_key" TypesSupported)" = "REG_DWORD 0x7" ]

# The machine policy, as an administrative template or a script sets it.
wine reg add "$policy_key" /v Audit /t REG_SZ /d on /f >/dev/null 2>&1
wine reg add "$policy_key" /v AuditFile /t REG_SZ /d 'C:\ProgramData\Tirva\audit.jsonl' /f \
    >/dev/null 2>&1
policy=$(wine 'C:\Tirva\tirva-token.exe' policy --json | tr -d '\r')
check "policy --json: Audit from the registry ($policy)" \
    grep -qF '"Audit":{"value":"on","source":"registry"}' <<<"$policy"
check "policy --json: AuditFile from the registry" \
    grep -qF '"AuditFile":{"value":"C:\\ProgramData\\Tirva\\audit.jsonl","source":"registry"}' \
    <<<"$policy"
check "policy --json: the rest by default" \
    grep -qF '"HelpdeskUnblock":{"value":"allowed","source":"default"}' <<<"$policy"
# A value of another type than REG_SZ breaks the policy: exit 78, the value named.
wine reg add "$policy_key" /v TypedMaster /t REG_DWORD /d 1 /f >/dev/null 2>&1
wine 'C:\Tirva\tirva-token.exe' policy >/dev/null 2>"$WINDOWS_WORLD_DIR/policy.err"
status=$?
broken=$(tr -d '\r' <"$WINDOWS_WORLD_DIR/policy.err")
check "a REG_DWORD policy value: exit 78 ($status)" [ "$status" -eq 78 ]
check "a REG_DWORD policy value is named ($broken)" \
    grep -qF 'HKLM\SOFTWARE\Policies\Tirva\TokenManager, значение TypedMaster: тип значения не REG_SZ' \
    <<<"$broken"
wine reg delete "$policy_key" /f >/dev/null 2>&1

# In place (_?=), so that it has finished when wine returns.
wine 'C:\Tirva\uninstall.exe' /S '_?=C:\Tirva'
check "the uninstaller exits 0" [ $? -eq 0 ]
while read -r file; do
    check "removed: $file" [ ! -e "$target/$file" ]
done <"$list"
check "the Start-menu entry is gone" [ ! -e "$menu" ]
check "the uninstall entry is gone" sh -c "! wine reg query '$key' >/dev/null 2>&1"
check "the event source is gone" sh -c "! wine reg query '$source_key' >/dev/null 2>&1"

echo "installer_e2e: $checks checks, $failures failed"
[ $failures -eq 0 ]
