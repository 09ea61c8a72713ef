# Shell functions shared by the private worlds (pcsc-world.sh, windows-world.sh) and their
# tests, for processes they started. Sourced, not run.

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
