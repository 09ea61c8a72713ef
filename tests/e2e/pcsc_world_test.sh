#!/usr/bin/env bash
# Checks that scripts/pcsc-world.sh passes the exit status on, ends everything it started
# (on normal exit, on a signal, on SIGKILL of the world or of its shell) and leaves nothing
# under /run, stays apart from another pcscd, and refuses non-root callers. Needs root and
# TIRVA_SIM (the simulator to start).
set -uo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
world=$top/scripts/pcsc-world.sh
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

source "$top/scripts/lib.sh"  # running PID

# No process is left in the world's PID namespace (its pids, as recorded inside, mean
# nothing out here; the namespace is named by its inode). Its first process may still be
# stopping the rest when the world's own pid has ended, so this waits a little.
all_ended() {
    local ns entry i left
    ns=$(cat "$scratch/ns")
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

# Waits (bounded) until a file has content.
wait_for_file() {
    local i
    for ((i = 0; i < 200; i++)); do
        [ -s "$1" ] && return 0
        sleep 0.1
    done
    return 1
}

# A command that records the world's pids (its own and a background child of its own)
# and the scratch directory, then exits with $1 or, when $1 is "wait", sleeps.
recorder() {
    cat <<EOF
sleep 300 &
echo "\$PCSCD_PID \$TIRVA_SIM_PIDS \$! \$\$" >"$scratch/pids.tmp"
echo "\$PCSC_WORLD_DIR" >"$scratch/dir"
readlink /proc/self/ns/pid >"$scratch/ns"
mv "$scratch/pids.tmp" "$scratch/pids"
if [ "$1" = wait ]; then sleep 300; else exit "$1"; fi
EOF
}

pid_count() { wc -w <"$scratch/pids"; }

# 1. Normal end: the command's exit status comes back; nothing is left.
"$world" --sim t0 --sim t1 -- sh -c "$(recorder 7)"
check "the command's exit status is the world's" [ $? -eq 7 ]
check "pcscd, both simulators and the command's children were started" [ "$(pid_count)" -eq 5 ]
check "they have all ended" all_ended
check "the scratch directory is gone" [ ! -e "$(cat "$scratch/dir")" ]

# 2. A signal to the world (TERM, or INT as Ctrl-C sends): it answers 128+N and ends
# everything as well. (A background command of a script ignores INT: env gives the world
# INT's default, as a shell at a terminal has it.)
for signal in TERM INT; do
    rm -f "$scratch/pids" "$scratch/dir"
    env --default-signal=INT "$world" --sim t1 -- sh -c "$(recorder wait)" &
    world_pid=$!
    if wait_for_file "$scratch/pids"; then
        kill -"$signal" "$world_pid"
        wait "$world_pid"
        status=$?
        check "a world stopped by $signal exits with 128+$(kill -l "$signal")" \
            [ $status -eq $((128 + $(kill -l "$signal"))) ]
        check "$signal: everything it started has ended" all_ended
        check "$signal: the scratch directory is gone" [ ! -e "$(cat "$scratch/dir")" ]
    else
        check "the world started its command" false
        kill -KILL "$world_pid"
    fi
done

# 2b. SIGKILL of the world's pid, and of the shell inside it (the PID namespace's first
# process, unshare's child): nothing of the world survives either.
for victim in world shell; do
    rm -f "$scratch/pids" "$scratch/dir" "$scratch/ns"
    "$world" --sim t0 -- sh -c "$(recorder wait)" &
    world_pid=$!
    if wait_for_file "$scratch/pids"; then
        target=$world_pid
        if [ $victim = shell ]; then target=$(cat "/proc/$world_pid/task/$world_pid/children"); fi
        kill -KILL $target
        wait "$world_pid"
        check "SIGKILL of the $victim: the world's pid reports it" [ $? -eq 137 ]
        check "SIGKILL of the $victim: everything it started has ended" all_ended
    else
        check "the world started its command" false
        kill -KILL "$world_pid"
    fi
done

# 2c. Nothing is left under /run, even where the host has no /run/pcscd: the world runs in a
# scratch mount namespace whose /run is empty, ends normally or by SIGKILL, and /run is
# still empty afterwards.
# shellcheck disable=SC2016
unshare --mount --propagation private -- bash -c '
    mount -t tmpfs scratch-run /run || exit 2
    before=$(ls -A /run)  # (mount itself may have made /run/mount)
    "$1" --sim t0 -- true || exit 3
    [ "$(ls -A /run)" = "$before" ] || { ls -A /run; exit 4; }
    "$1" --sim t0 -- sh -c "touch $2/started; sleep 300" &
    for ((i = 0; i < 300; i++)); do [ -e "$2/started" ] && break; sleep 0.1; done
    kill -KILL $!
    wait
    # The world stops after its shell: wait until its /run/pcscd mount is gone.
    for ((i = 0; i < 100; i++)); do
        [ "$(ls -A /run)" = "$before" ] && exit 0
        sleep 0.1
    done
    ls -A /run
    exit 5' bash "$world" "$scratch"
check "a world leaves nothing under /run, not even /run/pcscd, also after SIGKILL" [ $? -eq 0 ]

# 3. Without pcscd: an empty /run/pcscd, no pcscd pid.
"$world" --no-pcscd -- sh -c '[ -z "$PCSCD_PID" ] && [ -z "$(ls -A /run/pcscd)" ]'
check "--no-pcscd gives an empty /run/pcscd and starts nothing" [ $? -eq 0 ]

# 4. Beside another pcscd (the outer world's, standing in for the system's): the inner world
# sees only its own daemon, and the outer one keeps its daemon and socket.
cat >"$scratch/own-daemon" <<'EOF'
#!/bin/sh
[ -S /run/pcscd/pcscd.comm ] && [ "$(cat /run/pcscd/pcscd.pid)" = "$PCSCD_PID" ]
EOF
chmod +x "$scratch/own-daemon"
"$world" --sim t1 -- sh -c '"$1" && "$0" --sim t0 -- "$1" && "$1" && kill -0 "$PCSCD_PID"' \
    "$world" "$scratch/own-daemon"
check "a world runs beside another pcscd and leaves it alone" [ $? -eq 0 ]

# 5. Only root can make the namespaces; others get a message and 125.
if command -v setpriv >/dev/null; then
    message=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$world" -- true 2>&1)
    status=$?
    check "a non-root caller is refused with 125" [ $status -eq 125 ]
    check "and told why" grep -q "needs root" <<<"$message"
fi

exit $((failures > 0))
