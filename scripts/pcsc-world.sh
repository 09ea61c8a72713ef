#!/usr/bin/env bash
# Runs a command in a private PC/SC world: its own mount, network and PID namespaces, its own
# pcscd with only the vpcd reader driver, and optionally virtual tokens in vpcd's readers.
# A system pcscd keeps running untouched beside it. Needs root. Nothing of the world outlives
# it, however it ends (SIGKILL included): its processes die with its PID namespace, and what
# it writes under /run (its socket directory, its scratch directory) lives in a private layer
# over /run that vanishes with its mount namespace.
#
#   pcsc-world.sh [--no-pcscd] [--sim t0|t1]... [--tirva-sim PATH] [--] COMMAND [ARGS...]
#
#   --no-pcscd        start nothing: /run/pcscd is empty, so PC/SC clients find no service
#   --sim t0|t1       a tirva-sim with that protocol; the first in "Virtual PCD 00 00" (port
#                     35963), the second in "Virtual PCD 00 01" (port 35964)
#   --tirva-sim PATH  the simulator to run (else $TIRVA_SIM, else the build trees' one)
#
# COMMAND sees PCSCD_PID (empty with --no-pcscd), TIRVA_SIM_PIDS (space separated; both as
# the world's PID namespace numbers them), TIRVA_SIM (the simulator's path, when known) and
# PCSC_WORLD_DIR (a scratch directory under the private /run). Whatever COMMAND leaves
# running in the world is stopped with it. The exit status is COMMAND's, 128+N when the
# world is stopped by signal N, and 125 when the world cannot be set up.
set -euo pipefail

source "$(dirname "$(readlink -f "$0")")/lib.sh"
own_status=125
readonly drivers=/usr/lib/pcsc/drivers
readonly vpcd_driver=$drivers/serial/libifdvpcd.so
readonly pcscd_socket=/run/pcscd/pcscd.comm
readonly wait_steps=100 # of 0.1 s: how long pcscd and each token may take to appear

# Outside the namespaces: this shell stays outside, keeps the caller's pid and passes the
# exit status through; the world runs as process 1 of a new PID namespace (enter_world).
if [ "${1:-}" != --inside-namespaces ]; then
    [ "$(id -u)" -eq 0 ] || fail "needs root, to create mount and network namespaces (try sudo)"
    enter_world "$@"
fi
shift

start_pcscd=1
sims=()
tirva_sim=
while [ $# -gt 0 ]; do
    case $1 in
        --no-pcscd) start_pcscd=0 ;;
        --sim)
            add_sim "${2:-}"
            shift
            ;;
        --tirva-sim)
            [ $# -ge 2 ] || usage
            tirva_sim=$2
            shift
            ;;
        --) shift; break ;;
        -h | --help) usage ;;
        -*) fail "unknown option $1" ;;
        *) break ;;
    esac
    shift
done
[ $# -gt 0 ] || usage
[ $start_pcscd -eq 1 ] || [ ${#sims[@]} -eq 0 ] || fail "--sim needs pcscd"

if [ ${#sims[@]} -gt 0 ] && [ -z "$tirva_sim" ]; then tirva_sim=$(tirva_sim_path); fi
[ ${#sims[@]} -eq 0 ] || [ -x "$tirva_sim" ] ||
    fail "no tirva-sim: build it, or name it with --tirva-sim or TIRVA_SIM"

pcscd_pid=
sim_pids=()
command_pid=

# Stops what the world started, in order, so that pcscd and the simulators end cleanly.
# Anything else still running ends with this process, the PID namespace's first.
# shellcheck disable=SC2317 # called through trap_cleanup
cleanup() {
    if [ -n "$command_pid" ]; then stop_pids "$command_pid"; fi
    stop_pids "${sim_pids[@]}"
    if [ -n "$pcscd_pid" ]; then stop_pids "$pcscd_pid"; fi
}
trap_cleanup

ip link set lo up || fail "cannot bring up the loopback interface"

# A private layer over /run: the host's /run shows through, what the world creates there
# (/run/pcscd when the host has none, the scratch directory) stays in a tmpfs of this mount
# namespace. The host's /run is reached through a descriptor once the tmpfs covers it.
# (Every mount here is -n: no utab entry, whose lock file would be made in the host's /run.)
exec 9</run
mount -n -t tmpfs -o mode=0755 pcsc-world-run /run || fail "cannot mount over /run"
mkdir /run/.upper /run/.work
if ! mount -n -t overlay pcsc-world-run \
    -o lowerdir=/proc/self/fd/9,upperdir=/run/.upper,workdir=/run/.work /run; then
    log "no overlay over /run; the world sees an empty /run"
fi
exec 9<&-
work=$(mktemp -d /run/pcsc-world.XXXXXX)

# pcsc-lite 1.9's daemon has its socket path compiled in: give this world its own.
mkdir -p /run/pcscd
mount -n -t tmpfs -o mode=0755 pcsc-world /run/pcscd || fail "cannot mount over /run/pcscd"
unset PCSCLITE_CSOCK_NAME

if [ $start_pcscd -eq 1 ]; then
    mkdir "$work/reader.conf.d"
    vpcd_reader_conf "Virtual PCD" "$vpcd_driver" >"$work/reader.conf.d/vpcd"
    # An empty driver directory keeps this pcscd away from real USB readers, which belong to
    # the system's; only the directory of serial drivers, vpcd's among them, is put back.
    mkdir "$work/serial-drivers"
    { mount -n --bind "$drivers/serial" "$work/serial-drivers" &&
        mount -n -t tmpfs -o mode=0755 pcsc-world-drivers "$drivers" &&
        mkdir "$drivers/serial" &&
        mount -n --move "$work/serial-drivers" "$drivers/serial"; } ||
        fail "cannot hide $drivers"
    # Info level shows card events; never --apdu, which would log PINs.
    pcscd --foreground --info --config "$work/reader.conf.d" \
        >"$work/pcscd.log" 2>&1 &
    pcscd_pid=$!
    if ! wait_until "$pcscd_pid" test -S "$pcscd_socket"; then
        show_log "$work/pcscd.log"
        fail "pcscd did not start"
    fi
fi

start_tokens "$work/pcscd.log" "$work" "Virtual PCD" "${sims[@]}"

export PCSCD_PID=$pcscd_pid
export TIRVA_SIM_PIDS="${sim_pids[*]}"
if [ -n "$tirva_sim" ]; then export TIRVA_SIM=$tirva_sim; fi
export PCSC_WORLD_DIR=$work

run_command "$@"
