#!/usr/bin/env bash
# scripts/install-deps.sh against stand-ins for dpkg-query, apt-get, sudo, id and sleep that
# record how they were called: nothing is installed, and no root is asked for, when every
# package is there; only what is missing is installed, with apt's lock waited for; the
# build set holds no test tool.
#   install_deps_test.sh SCRIPT
set -euo pipefail
readonly script=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/install-deps-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "install_deps_test: $*" >&2
    exit 1
}

bin=$work/bin
mkdir "$bin"
log=$work/calls
# dpkg-query: the packages named in $MISSING are not installed, every other one is.
cat >"$bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
echo "dpkg-query ${*: -1}" >>"$CALLS"
[[ " $MISSING " == *" ${*: -1} "* ]] && { printf 'un '; exit 0; }
printf 'ii '
STUB
# apt-get: update fails with the lock held the first $LOCKED_UPDATES times, or with another
# error when $UPDATE_FAILS is set.
cat >"$bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "apt-get $*" >>"$CALLS"
if [[ " $* " == *" update "* ]]; then
    if [ -n "${UPDATE_FAILS:-}" ]; then echo "E: Failed to fetch" >&2; exit 100; fi
    tries=$(grep -c ' update' "$CALLS")
    if [ "$tries" -le "${LOCKED_UPDATES:-0}" ]; then
        echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 7 (apt-get)" >&2
        exit 100
    fi
fi
exit 0
STUB
printf '#!/bin/sh\necho "sudo $*" >>"$CALLS"\n' >"$bin/sudo"
printf '#!/bin/sh\n[ "$1" = -u ] && echo "${FAKE_UID:-0}" && exit 0\nexec /usr/bin/id "$@"\n' \
    >"$bin/id"
printf '#!/bin/sh\necho "sleep $*" >>"$CALLS"\n' >"$bin/sleep"
chmod +x "$bin"/*

# run [VAR=VALUE...] -- ARGS...: runs the script with the stand-ins; sets status.
run() {
    local vars=()
    while [ "$1" != -- ]; do vars+=("$1"); shift; done
    shift
    : >"$log"
    status=0
    env PATH="$bin:$PATH" CALLS="$log" "${vars[@]}" bash "$script" "$@" >"$work/out" 2>&1 ||
        status=$?
}
calls() { grep "^$1" "$log" || true; }

# Everything there: no apt, no sudo, even when not root.
run FAKE_UID=1000 --
[ $status -eq 0 ] || fail "with everything installed it exits $status: $(cat "$work/out")"
[ -z "$(calls apt-get)$(calls sudo)" ] || fail "with everything installed it ran: $(cat "$log")"

# The build set asks for no test tool; the test set for them.
run -- build
for tool in clang-14 xvfb libgtest-dev lintian; do
    calls dpkg-query | grep -qx "dpkg-query $tool" && fail "the build set holds $tool"
done
calls dpkg-query | grep -qx "dpkg-query help2man" || fail "the build set lacks help2man"
run -- test
calls dpkg-query | grep -qx "dpkg-query lintian" || fail "the test set lacks lintian"
run -- bench
calls dpkg-query | grep -qx "dpkg-query libxtst-dev" || fail "the bench set lacks libxtst-dev"
run -- nonsense
[ $status -eq 2 ] || fail "an unknown set exits $status"

# One package missing: the lists updated (waiting while another apt holds their lock), then
# that package alone installed, apt waiting for dpkg's lock.
run MISSING=help2man LOCKED_UPDATES=2 -- build
[ $status -eq 0 ] || fail "installing exits $status: $(cat "$work/out")"
[ "$(calls 'apt-get .*update' | wc -l)" -eq 3 ] || fail "update not tried again: $(cat "$log")"
[ "$(calls sleep | wc -l)" -eq 2 ] || fail "no wait between the tries: $(cat "$log")"
install=$(calls 'apt-get .*install')
[[ $install == *"-o DPkg::Lock::Timeout=600 "* ]] || fail "install does not wait: $install"
[[ $install == *" help2man" && $install != *" cmake"* ]] || fail "installs: $install"

# Another failure of update: reported, nothing installed.
run MISSING=help2man UPDATE_FAILS=1 -- build
[ $status -ne 0 ] || fail "a failed update is not reported"
[ -z "$(calls 'apt-get .*install')" ] || fail "installs after a failed update"
grep -q "Failed to fetch" "$work/out" || fail "apt's message is not shown"

# Not root, a package missing: again through sudo, with the same sets; without sudo, a
# message naming what is missing.
run MISSING="help2man gzip" FAKE_UID=1000 -- build run
[ "$(calls sudo)" = "sudo $script build run" ] || fail "not run through sudo: $(cat "$log")"
[ -z "$(calls apt-get)" ] || fail "ran apt-get without root"
rm "$bin/sudo"
run MISSING="help2man gzip" FAKE_UID=1000 -- build
[ $status -ne 0 ] && grep -q "help2man gzip" "$work/out" ||
    fail "without root nor sudo: $status, $(cat "$work/out")"
echo "install-deps.sh installs only what is missing, waiting for apt's locks"
