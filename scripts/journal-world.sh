#!/usr/bin/env bash
# Runs a command beside a journald of its own: its own mount, network and PID namespaces, a
# systemd-journald started as an ordinary process of the world (no systemd as PID 1 needed),
# and nothing of the machine's journal. Needs root. Nothing of the world outlives it: its
# processes die with its PID namespace; journald's sockets (/run/systemd/journal) and files
# (volatile, in /run/log/journal) lie in tmpfs mounts over a private layer over /run; the
# machine's persistent journal (/var/log/journal), journald's configuration and the catalog's
# database are covered in the world, never written.
#
#   journal-world.sh [--catalog FILE]... [--policy FILE] [--stopped | --no-journald] [--]
#                    COMMAND [ARGS...]
#
#   --catalog FILE  the world's catalog holds FILE's entries alone, so that journalctl -x
#                   explains its MESSAGE_IDs (as after a package put FILE in
#                   /usr/lib/systemd/catalog/ and ran journalctl --update-catalog)
#   --policy FILE   the world's machine policy: FILE's copy as /etc/tirva/policy.conf, in a
#                   private layer over /etc (the machine's /etc is never written)
#   --stopped       journald is stopped before COMMAND starts: its sockets stay, and nothing
#                   reads them (a send is refused)
#   --no-journald   start nothing: /run/systemd/journal is empty, as where no journald runs
#
# COMMAND sees JOURNALD_PID (empty with --stopped and --no-journald; as the world's PID
# namespace numbers it)
# and JOURNAL_WORLD_DIR (a scratch directory under the private /run). journalctl reads the
# world's journal as usual; after a send, `journalctl --sync` waits until journald has written
# it. The exit status is COMMAND's, 128+N when the world is stopped by signal N, and 125 when
# the world cannot be set up.
set -euo pipefail

source "$(dirname "$(readlink -f "$0")")/lib.sh"
own_status=125
readonly journald=/lib/systemd/systemd-journald
readonly socket=/run/systemd/journal/socket
readonly varlink=/run/systemd/journal/io.systemd.journal
readonly wait_steps=100 # of 0.1 s: how long journald may take to open its sockets

if [ "${1:-}" != --inside-namespaces ]; then
    [ "$(id -u)" -eq 0 ] || fail "needs root, to create mount and network namespaces (try sudo)"
    enter_world "$@"
fi
shift

catalogs=()
policy=
stopped=0
start=1
while [ $# -gt 0 ]; do
    case $1 in
        --catalog)
            [ $# -ge 2 ] || usage
            [ -f "$2" ] || fail "no catalog file $2"
            catalogs+=("$(readlink -f "$2")")
            shift
            ;;
        --policy)
            [ $# -ge 2 ] || usage
            [ -f "$2" ] || fail "no policy file $2"
            policy=$(readlink -f "$2")
            shift
            ;;
        --stopped) stopped=1 ;;
        --no-journald) start=0 ;;
        --) shift; break ;;
        -h | --help) usage ;;
        -*) fail "unknown option $1" ;;
        *) break ;;
    esac
    shift
done
[ $# -gt 0 ] || usage
[ $start -eq 1 ] || [ $stopped -eq 0 ] || fail "--stopped and --no-journald: choose one"
[ -x "$journald" ] || fail "no $journald: install systemd (scripts/install-deps.sh test)"
[ -f /etc/machine-id ] || fail "no /etc/machine-id: journald names its files after it"

journald_pid=
command_pid=

# shellcheck disable=SC2317 # called through trap_cleanup
cleanup() {
    if [ -n "$command_pid" ]; then stop_pids "$command_pid"; fi
    if [ -n "$journald_pid" ]; then stop_pids "$journald_pid"; fi
}
trap_cleanup

# A private layer over /run (lib.sh), so that this world may run inside a PC/SC world.
private_layer /run journal-world-run || log "no overlay over /run; the world sees an empty /run"
work=$(mktemp -d /run/journal-world.XXXXXX)

if [ -n "$policy" ]; then
    private_layer /etc journal-world-etc || fail "no overlay over /etc for the policy"
    mkdir -p /etc/tirva
    cp "$policy" /etc/tirva/policy.conf
fi

# Covers DIR with an empty tmpfs of this namespace, when it is there.
cover() {
    [ -d "$1" ] || return 0
    mount -n -t tmpfs -o mode=0755 journal-world "$1" || fail "cannot mount over $1"
}

# journald's sockets and volatile files: empty, whatever the host's journald keeps there.
mkdir -p /run/systemd/journal /run/log
cover /run/systemd/journal
cover /run/log
# The persistent journal is never this world's: covered where it exists, and the
# configuration below keeps journald in /run.
cover /var/log/journal
# journald's configuration: the world's alone, no drop-in of the machine's.
cat >"$work/journald.conf" <<'CONF'
[Journal]
Storage=volatile
ReadKMsg=no
ForwardToSyslog=no
ForwardToKMsg=no
ForwardToConsole=no
ForwardToWall=no
CONF
[ -f /etc/systemd/journald.conf ] || fail "no /etc/systemd/journald.conf to put the world's over"
mount -n --bind "$work/journald.conf" /etc/systemd/journald.conf ||
    fail "cannot put the world's configuration over /etc/systemd/journald.conf"
for dir in /etc/systemd/journald.conf.d /run/systemd/journald.conf.d \
    /usr/local/lib/systemd/journald.conf.d /usr/lib/systemd/journald.conf.d; do
    cover "$dir"
done
# The catalog's database: journalctl --update-catalog in the world writes a private one.
if [ ${#catalogs[@]} -gt 0 ]; then
    [ -d /var/lib/systemd/catalog ] ||
        fail "no /var/lib/systemd/catalog to cover: the world would write the machine's"
    cover /var/lib/systemd/catalog
    cover /etc/systemd/catalog
    cover /usr/local/lib/systemd/catalog
    cover /usr/lib/systemd/catalog
    cp "${catalogs[@]}" /usr/lib/systemd/catalog/
    journalctl --update-catalog >"$work/catalog.log" 2>&1 || {
        show_log "$work/catalog.log"
        fail "journalctl --update-catalog failed"
    }
else
    cover /var/lib/systemd/catalog
fi

if [ $start -eq 1 ]; then
    "$journald" >"$work/journald.log" 2>&1 &
    journald_pid=$!
    if ! wait_until "$journald_pid" test -S "$socket" -a -S "$varlink"; then
        show_log "$work/journald.log"
        fail "journald did not start"
    fi
fi
if [ $stopped -eq 1 ]; then
    stop_pids "$journald_pid"
    journald_pid=
    [ -S "$socket" ] || fail "journald took its socket with it"
fi

export JOURNALD_PID=$journald_pid
export JOURNAL_WORLD_DIR=$work

run_command "$@"
