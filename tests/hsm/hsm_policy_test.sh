#!/usr/bin/env bash
# The machine policy's words on the HSM, in a world of its own (scripts/journal-world.sh
# --policy: a private layer over /etc, never the machine's): TypedMaster = denied refuses a
# typed master secret (77) while the HSM stays allowed, an empty --master-uri takes HsmUri,
# a URI naming no module takes Pkcs11Module, and the audit record names the HSM by its labels. The master (00 01 … 1F) is imported into a SoftHSM2
# token in a temporary SOFTHSM2_CONF; its known answers were computed with OpenSSL outside this
# code.
#   hsm_policy_test.sh TIRVA_TOKEN SOFTHSM_MODULE
set -euo pipefail
tool=$1
module=$2
top=$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)
pin=hsm-pin-1234
code="1603 EBDF 1C8A 2E72 06"
failed=0
check() {  # check WHAT EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAILED: $1: expected [$2], got [$3]"; failed=1; fi
}

if [ "${3-}" = --inside ]; then
    export SOFTHSM2_CONF=$4
    status=0
    out=$(printf 'Пример мастер-секрета 2026\n' | "$tool" --stdin respond --master \
        --serial 0123456789ABCD --master-check 4CA5B8 "$code" 2>/dev/null) || status=$?
    check "a typed master is forbidden" 77 "$status"
    check "and gives no answer" "" "$out"
    status=0
    out=$(printf '%s\n' "$pin" | "$tool" --stdin master-check --master-uri "" 2>&1) || status=$?
    check "the policy's URI and module" "0 Контрольное значение мастер-ключа в HSM: 529B78" \
        "$status $out"
    status=0
    out=$(printf '%s\n' "$pin" | "$tool" --stdin --json respond \
        --master-uri "pkcs11:token=Helpdesk;object=tirva-master" --serial 0123456789ABCD \
        "$code" 2>/dev/null) || status=$?
    check "the policy's module for a URI naming none" 0 "$status"
    case $out in
        *'"response":"1C1D F000 DB71 7C5B 72"'*) echo "ok: the known answer" ;;
        *) echo "FAILED: the known answer: $out"; failed=1 ;;
    esac
    # The audit record names the HSM by its labels, never its PIN.
    record=$(tail -n 1 "$5")
    case $record in
        *'"currentKeySource":"hsm","hsmToken":"Helpdesk","hsmObject":"tirva-master"'*)
            echo "ok: the record names the HSM" ;;
        *) echo "FAILED: the record: $record"; failed=1 ;;
    esac
    case $record in
        *"$pin"*) echo "FAILED: the HSM PIN in the record"; failed=1 ;;
    esac
    exit $failed
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/tokens"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$dir" >"$dir/softhsm2.conf"
export SOFTHSM2_CONF=$dir/softhsm2.conf
softhsm2-util --init-token --free --label Helpdesk --so-pin 87654321 --pin "$pin" >/dev/null
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(32)))' >"$dir/master.bin"
pkcs11-tool --module "$module" --token-label Helpdesk --login --pin "$pin" \
    --write-object "$dir/master.bin" --type secrkey --key-type AES:32 --label tirva-master \
    --sensitive >/dev/null 2>&1
rm -f "$dir/master.bin"
touch "$dir/audit.jsonl"
cat >"$dir/policy.conf" <<POLICY
Audit = on
AuditFile = $dir/audit.jsonl
TypedMaster = denied
HsmUri = pkcs11:token=Helpdesk;object=tirva-master
Pkcs11Module = $module
POLICY
"$top/scripts/journal-world.sh" --policy "$dir/policy.conf" --no-journald -- \
    "$0" "$tool" "$module" --inside "$SOFTHSM2_CONF" "$dir/audit.jsonl"
