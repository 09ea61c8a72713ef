#!/usr/bin/env bash
# tirva-token policy as built, reading /etc/tirva/policy.conf from its one path: the script
# runs itself again in a private mount namespace where /etc is a layer of its own over the
# machine's (the policy written there vanishes with it), and checks afterwards that the
# machine's /etc/tirva is as it was. Needs root.
#   policy_e2e_test.sh TIRVA_TOKEN
set -euo pipefail
readonly program=$1
fail() {
    echo "policy_e2e_test: $*" >&2
    exit 1
}

if [ "${2:-}" != --inside ]; then
    [ "$(id -u)" -eq 0 ] || fail "needs root, for a private mount namespace"
    before=$(stat -c '%i %Y' /etc/tirva /etc/tirva/policy.conf 2>&1 || true)
    layer=$(mktemp -d)
    status=0
    unshare --mount --propagation private -- "$0" "$program" --inside "$layer" || status=$?
    rmdir "$layer"
    [ $status -eq 0 ] || exit $status
    after=$(stat -c '%i %Y' /etc/tirva /etc/tirva/policy.conf 2>&1 || true)
    [ "$before" = "$after" ] || fail "the machine's /etc/tirva changed: $before -> $after"
    echo "tirva-token policy reads its one path; the machine's /etc/tirva untouched"
    exit 0
fi

# The layer's directories live in a tmpfs of this namespace only, over an empty directory.
layer=$3
mount -n -t tmpfs policy-e2e "$layer"
mkdir "$layer/upper" "$layer/work"
mount -n -t overlay policy-e2e -o "lowerdir=/etc,upperdir=$layer/upper,workdir=$layer/work" /etc
rm -rf /etc/tirva
mkdir /etc/tirva

# Runs the program with ARGS; sets out, err and status.
run() {
    status=0
    out=$("$program" "$@" 2>"$layer/err") || status=$?
    err=$(cat "$layer/err")
}

# No file: every key at its default, in DESIGN's JSON form.
run policy --json
[ $status -eq 0 ] || fail "no file: exit $status: $err"
[ "$out" = '{"Audit":{"value":"off","source":"default"},"AuditFile":{"value":null,"source":"default"},"HelpdeskUnblock":{"value":"allowed","source":"default"},"TypedMaster":{"value":"allowed","source":"default"},"HsmUri":{"value":null,"source":"default"},"Pkcs11Module":{"value":null,"source":"default"},"Language":{"value":"system","source":"default"},"unknown":[]}' ] ||
    fail "no file: $out"

# What the administrator wrote, with an unknown key; no variable moves the path.
cat >/etc/tirva/policy.conf <<'CONF'
# written by the organisation
Audit = on
AuditFile = /var/log/tirva/audit.jsonl
Audti = required
TypedMaster = denied
Language = en
CONF
printf 'Audit = required\n' >"$layer/elsewhere.conf"
TIRVA_POLICY=$layer/elsewhere.conf run --json policy
[ $status -eq 0 ] || fail "a policy: exit $status: $err"
[ "$out" = '{"Audit":{"value":"on","source":"file"},"AuditFile":{"value":"/var/log/tirva/audit.jsonl","source":"file"},"HelpdeskUnblock":{"value":"allowed","source":"default"},"TypedMaster":{"value":"denied","source":"file"},"HsmUri":{"value":null,"source":"default"},"Pkcs11Module":{"value":null,"source":"default"},"Language":{"value":"en","source":"file"},"unknown":["Audti"]}' ] ||
    fail "a policy: $out"
run policy
[ $status -eq 0 ] || fail "a policy, listed: exit $status: $err"
grep -qx 'Audit            file      on' <<<"$out" || fail "the listing lacks Audit: $out"
grep -qx 'HsmUri           default   (не задано)' <<<"$out" || fail "the listing lacks HsmUri: $out"
grep -qx '/etc/tirva/policy.conf, строка 4: неизвестный ключ «Audti» пропущен' <<<"$out" ||
    fail "the listing lacks the unknown key: $out"

# Broken: exit 78, the file, line and key named, the value never.
printf 'Audit = on\nAuditFile = relative/Zq81secret\nAudit = off\n' >/etc/tirva/policy.conf
for form in "" --json; do
    run policy $form
    [ $status -eq 78 ] || fail "broken ($form): exit $status"
    grep -q '^tirva-token: /etc/tirva/policy.conf, строка 2, ключ AuditFile: нужен абсолютный путь$' <<<"$err" ||
        fail "broken ($form): $err"
    grep -q '^tirva-token: /etc/tirva/policy.conf, строка 3, ключ Audit: ключ задан повторно' <<<"$err" ||
        fail "broken ($form): $err"
    ! grep -q Zq81secret <<<"$out$err" || fail "broken ($form): the value was shown"
done
[[ $out == '{"code":78,"name":"PolicyUnreadable",'* ]] || fail "broken, JSON: $out"

# Unreadable to the user who runs it (a file only root may read): broken as well.
chmod 600 /etc/tirva/policy.conf
printf 'Audit = on\n' >/etc/tirva/policy.conf
if id nobody >/dev/null 2>&1 && command -v setpriv >/dev/null; then
    status=0
    err=$(setpriv --reuid=nobody --regid=nogroup --clear-groups "$program" policy 2>&1 >/dev/null) ||
        status=$?
    [ $status -eq 78 ] || fail "unreadable: exit $status: $err"
    [ "$err" = "tirva-token: /etc/tirva/policy.conf: не удаётся прочитать: нет прав на чтение" ] ||
        fail "unreadable: $err"
fi
