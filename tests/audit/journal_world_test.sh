#!/usr/bin/env bash
# Checks that scripts/journal-world.sh passes the exit status on, runs a journald of its own
# that ends with it (normally and on a signal), hides the machine's journal configuration and
# catalog database and writes neither, nests in a PC/SC world, and refuses non-root callers.
# Needs root.
set -uo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
world=$top/scripts/journal-world.sh
catalog=$top/audit/tirva.catalog
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok - $what"
    else
        echo "not ok - $what"
        failures=$((failures + 1))
    fi
}

source "$top/scripts/lib.sh" # running

# No process is left in the world's PID namespace (named by its inode, recorded inside).
all_ended() {
    local ns entry i left
    ns=$(cat "$scratch/ns" 2>/dev/null)
    [ -n "$ns" ] || return 1
    for ((i = 0; i < 100; i++)); do
        left=
        for entry in /proc/[0-9]*; do
            [ "$(readlink "$entry/ns/pid" 2>/dev/null)" = "$ns" ] && running "${entry#/proc/}" &&
                left="$left ${entry#/proc/}($(cat "$entry/comm" 2>/dev/null))"
        done
        [ -n "$left" ] || return 0
        sleep 0.1
    done
    echo "  still running in the world:$left"
    return 1
}

# A command that records the world's PID namespace and journald's name, then exits with $1
# or, when $1 is "wait", sleeps.
recorder() {
    cat <<EOF
cat "/proc/\$JOURNALD_PID/comm" >"$scratch/comm"
readlink /proc/self/ns/pid >"$scratch/ns"
if [ "$1" = wait ]; then sleep 300; else exit "$1"; fi
EOF
}

fingerprint() {
    local file
    for file in /etc/systemd/journald.conf /var/lib/systemd/catalog/database; do
        [ ! -e "$file" ] || sha256sum "$file"
    done
    ls -A /run/systemd/journal /run/log /var/log/journal 2>&1
}
before=$(fingerprint)

# 1. Normal end: the status comes back, journald ran as the world's and has ended.
"$world" --catalog "$catalog" -- sh -c "$(recorder 7)"
check "the command's exit status is the world's" [ $? -eq 7 ]
check "the world's journald ran" [ "$(cat "$scratch/comm" 2>/dev/null)" = systemd-journal ]
check "it has ended with the world" all_ended

# 2. A signal to the world: 128+N, and journald ends too.
rm -f "$scratch/ns"
"$world" -- sh -c "$(recorder wait)" &
world_pid=$!
for ((i = 0; i < 200; i++)); do [ -s "$scratch/ns" ] && break; sleep 0.1; done
kill -TERM "$world_pid"
wait "$world_pid"
check "a world stopped by TERM exits with 143" [ $? -eq 143 ]
check "TERM: journald has ended" all_ended

# 3. Inside: the world's configuration and catalog, the machine's hidden.
# shellcheck disable=SC2016
"$world" --catalog "$catalog" -- sh -c '
    grep -qx Storage=volatile /etc/systemd/journald.conf &&
    [ "$(ls /usr/lib/systemd/catalog)" = tirva.catalog ] &&
    journalctl --list-catalog | grep -q "^0ef35f32cde04942810c89f5d99a559d " &&
    [ -z "$(ls -A /var/log/journal 2>/dev/null)" ]'
check "the world has its own configuration and catalog" [ $? -eq 0 ]

# 4. Stopped and none: the socket stays without journald, or there is none.
# shellcheck disable=SC2016
"$world" --stopped -- sh -c '[ -z "$JOURNALD_PID" ] && [ -S /run/systemd/journal/socket ] &&
    ! journalctl --sync 2>/dev/null'
check "--stopped leaves the socket and no journald" [ $? -eq 0 ]
# shellcheck disable=SC2016
"$world" --no-journald -- sh -c '[ -z "$JOURNALD_PID" ] && [ -z "$(ls -A /run/systemd/journal)" ]'
check "--no-journald gives an empty /run/systemd/journal" [ $? -eq 0 ]

# 5. Nothing of the machine's changed: configuration, catalog database, /run, the journal.
check "the machine's journal, configuration and catalog are untouched" \
    [ "$(fingerprint)" = "$before" ]

# 6. Inside a PC/SC world (as an end-to-end test of the programs will run): its pcscd stays
# reachable beside the journal.
if command -v pcscd >/dev/null; then
    "$top/scripts/pcsc-world.sh" -- "$world" -- sh -c \
        '[ -S /run/pcscd/pcscd.comm ] && [ -S /run/systemd/journal/socket ]'
    check "it nests in a PC/SC world" [ $? -eq 0 ]
fi

# 7. Bad use and non-root callers: 125 and a message.
"$world" --catalog "$scratch/none" -- true 2>/dev/null
check "a world that cannot be set up exits with 125" [ $? -eq 125 ]
if command -v setpriv >/dev/null; then
    message=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$world" -- true 2>&1)
    check "a non-root caller is refused with 125" [ $? -eq 125 ]
    check "and told why" grep -q "needs root" <<<"$message"
fi

exit $((failures > 0))
