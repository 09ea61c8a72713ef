# shellcheck shell=bash
# Shell functions shared by the project's scripts (and by the tests of the private worlds).
# Sourced, not run:
#     source "$(dirname "$(readlink -f "$0")")/lib.sh"
# It sets top (the clone), self (the running script, links resolved) and name (its name
# without .sh, which starts its messages).
#
# Exit statuses: `fail` (the script cannot do its job) exits 1 and `usage` (a command line
# it cannot read) 2; except in a script that runs a COMMAND and passes COMMAND's status on
# (pcsc-world.sh, windows-world.sh, demo-world.sh), where both exit 125, as env, timeout and
# chroot report their own failures, so that a caller tells the world's failure from its
# command's. Such a script sets own_status=125 after sourcing this.
#
# Signals: a world's outer shell forwards the signal it receives (INT, TERM or HUP) to the
# world's first process, which stops what it started, in order, and ends with 128+N; so does
# the outer shell.

top=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)
self=$(readlink -f "$0")
name=$(basename "$self" .sh)
own_status=

log() { echo "$name: $*" >&2; }

fail() {
    log "$*"
    exit "${own_status:-1}"
}

# The script's opening comment, from its second line to `set -euo`.
usage() {
    sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$self" >&2
    exit "${own_status:-2}"
}

# Runs this script again as root through sudo, unless it is root already:
#   as_root [VARIABLE=VALUE...] -- ARGS...
as_root() {
    local variables=()
    while [ "$1" != -- ]; do
        variables+=("$1")
        shift
    done
    shift
    [ "$(id -u)" -ne 0 ] || return 0
    command -v sudo >/dev/null || fail "needs root: run it as root"
    exec sudo "${variables[@]}" "$0" "$@"
}

# The virtual token's program: $TIRVA_SIM when set, else the Linux build's in build-sim/ or
# build/; nothing when there is none. Whether it runs is for the caller to check.
tirva_sim_path() {
    local candidate
    if [ -n "${TIRVA_SIM:-}" ]; then
        echo "$TIRVA_SIM"
        return
    fi
    for candidate in "$top"/build-sim/sim/tirva-sim "$top"/build/sim/tirva-sim; do
        if [ -x "$candidate" ]; then
            echo "$candidate"
            return
        fi
    done
}

# ---- Processes

# True while the process runs (a zombie has ended; it only waits to be reaped).
running() {
    local stat
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

# TERM, a bounded wait, then KILL; reaps those that are this shell's children.
stop_pids() {
    local pid i left
    [ $# -gt 0 ] || return 0
    kill -TERM "$@" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
        left=0
        for pid in "$@"; do running "$pid" && left=1; done
        [ $left -eq 1 ] || break
        sleep 0.1
    done
    kill -KILL "$@" 2>/dev/null || true
    for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

# Waits until COMMAND succeeds, for $wait_steps tenths of a second at most (the script sets
# it) or until PID ends; the status is COMMAND's last:
#   wait_until PID COMMAND [ARGS...]
# shellcheck disable=SC2154 # wait_steps
wait_until() {
    local pid=$1 i
    shift
    for ((i = 0; i < wait_steps; i++)); do
        "$@" && return 0
        running "$pid" || break
        sleep 0.1
    done
    "$@"
}

show_log() {
    echo "---- $1" >&2
    cat "$1" >&2 || true
}

# ---- The private worlds (pcsc-world.sh, windows-world.sh)

# Outside: runs this script again with --inside-namespaces ARGS... as the first process of
# new mount, network and PID namespaces, so that when it ends, however, the kernel ends every
# process of the world; exits with its status. If this shell is killed outright, unshare
# dies with it (parent-death signal) and the world gets TERM. unshare keeps INT and TERM
# blocked while it waits and passes neither on, so this shell forwards what it receives.
# The world's shell would ignore INT, as every background command of a script does: env
# gives it INT's default back, for it to trap. Stdin is passed on explicitly.
enter_world() {
    local status=0
    setpriv --pdeathsig KILL -- unshare --mount --net --pid --fork --mount-proc \
        --kill-child=TERM --propagation private -- \
        env --default-signal=INT "$self" --inside-namespaces "$@" <&0 &
    world_pid=$!
    trap 'forward_signal INT 2' INT
    trap 'forward_signal TERM 15' TERM
    trap 'forward_signal HUP 1' HUP
    wait "$world_pid" || status=$?
    exit "$status"
}

forward_signal() {
    local first
    first=$(cat "/proc/$world_pid/task/$world_pid/children" 2>/dev/null) || true
    # shellcheck disable=SC2086 # one pid, or none
    [ -z "$first" ] || kill -"$1" $first 2>/dev/null || true
    wait "$world_pid" 2>/dev/null || true
    exit $((128 + $2))
}

# Inside: `cleanup` (the world's own) runs once, however this shell ends; a signal ends it
# with 128+N. Another signal while it runs does not cut it short (SIGKILL still does).
trap_cleanup() {
    trap end_world EXIT
    trap 'end_world; exit 130' INT
    trap 'end_world; exit 143' TERM
    trap 'end_world; exit 129' HUP
}

end_world() {
    # A no-op, not an ignored signal: what cleanup runs gets the signals' defaults.
    trap : INT TERM HUP
    trap - EXIT
    cleanup
}

vpcd_first_port=35963

# A --sim option's value (t0 or t1), added to sims; vpcd has two readers, so two at most.
add_sim() {
    [ -n "$1" ] || usage
    case $1 in t0 | t1) ;; *) fail "--sim takes t0 or t1, not '$1'" ;; esac
    [ ${#sims[@]} -lt 2 ] || fail "vpcd has two readers: at most two --sim"
    sims+=("$1")
}

# pcscd's configuration for vpcd's two readers, "NAME 00 00" and "NAME 00 01" (ports 35963
# and 35964), with the driver at LIBPATH:
#   vpcd_reader_conf NAME LIBPATH
vpcd_reader_conf() {
    cat <<EOF
FRIENDLYNAME "$1"
DEVICENAME   /dev/null:0x8C7B
LIBPATH      $2
CHANNELID    0x8C7B
EOF
}

# A tirva-sim ($tirva_sim) per PROTOCOL (t0 or t1), the first in "NAME 00 00", the second in
# "NAME 00 01", each waited for until pcscd reports its card; their pids are added to sim_pids
# and their logs are LOG_DIR/tirva-sim-N.log:
#   start_tokens PCSCD_LOG LOG_DIR NAME PROTOCOL...
# shellcheck disable=SC2154 # tirva_sim
start_tokens() {
    local pcscd_log=$1 log_dir=$2 reader_name=$3 n=0 protocol reader
    shift 3
    for protocol in "$@"; do
        reader="$reader_name 00 0$n"
        "$tirva_sim" --port $((vpcd_first_port + n)) --protocol "$protocol" \
            >"$log_dir/tirva-sim-$n.log" 2>&1 &
        sim_pids+=($!)
        # pcscd reports each new card on its log at info level.
        if ! wait_until "${sim_pids[-1]}" grep -q "Card inserted into $reader" "$pcscd_log"; then
            show_log "$log_dir/tirva-sim-$n.log"
            show_log "$pcscd_log"
            fail "no token appeared in \"$reader\""
        fi
        n=$((n + 1))
    done
}

# Runs COMMAND in the background, so that a signal to this shell is handled at once, with
# stdin passed on explicitly (a background command would get /dev/null); exits with its
# status.
run_command() {
    local status=0
    "$@" <&0 &
    command_pid=$!
    wait "$command_pid" || status=$?
    command_pid=
    exit "$status"
}

# A private layer over DIR (/run, /etc): DIR's own files show through, what the world writes
# there stays in a tmpfs of this mount namespace. An overlay's lower layer shows DIR's own
# files only, not what is mounted over them (a PC/SC world's /run/pcscd, a container's
# /etc/hosts): those are bound back, each outermost one with what is mounted within it, from
# the old DIR through a descriptor (not canonicalised: the path DIR then names the new layer).
# Mount points are read from mountinfo, where a space would be \040; these have none. Every
# mount is -n: no utab entry, whose lock file would be made in the host's /run. False when no
# overlay could be made: DIR is then an empty tmpfs.
private_layer() {
    local dir=$1 label=$2 target
    local submounts=()
    while read -r target; do
        if [ ${#submounts[@]} -eq 0 ] || [[ $target != "${submounts[-1]}"/* ]]; then
            submounts+=("$target")
        fi
    done < <(awk -v dir="$dir/" 'index($5, dir) == 1 { print $5 }' /proc/self/mountinfo | sort -u)
    exec 9<"$dir"
    mount -n -t tmpfs -o mode=0755 "$label" "$dir" || fail "cannot mount over $dir"
    mkdir "$dir/.upper" "$dir/.work"
    if ! mount -n -t overlay "$label" \
        -o "lowerdir=/proc/self/fd/9,upperdir=$dir/.upper,workdir=$dir/.work" "$dir"; then
        exec 9<&-
        return 1
    fi
    for target in "${submounts[@]}"; do
        if [ -d "/proc/self/fd/9${target#"$dir"}" ]; then
            mkdir -p "$target"
        else
            mkdir -p "$(dirname "$target")"
            touch "$target"
        fi
        mount -n --no-canonicalize --rbind "/proc/self/fd/9${target#"$dir"}" "$target" ||
            fail "cannot bind $target back over the private $dir"
    done
    exec 9<&-
}
