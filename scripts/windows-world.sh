#!/usr/bin/env bash
# Runs a command the Windows way beside virtual tokens: under Wine 10 from the Debian 13 test
# root (scripts/windows-root.sh; its winscard forwards to pcsc-lite), against that root's own
# pcscd with vpcd's readers, in private mount, network and PID namespaces. The tokens are
# this project's tirva-sim (the Linux build), on this side, over loopback. Needs root.
#
#   windows-world.sh [--sim t0|t1]... [--no-sim] [--reader-name NAME] [--xvfb] [--bind DIR]...
#                    [--] COMMAND [ARGS...]
#
#   --sim t0|t1   a token with that protocol; the first in "Virtual PCD 00 00", the second in
#                 "Virtual PCD 00 01" (default: one T=1 token)
#   --no-sim      no token (the readers stay empty)
#   --reader-name NAME
#                 the readers' name instead of "Virtual PCD" (pcscd's FRIENDLYNAME; UTF-8)
#   --xvfb        a private X server (Xvfb) for windows; DISPLAY points to it. Otherwise
#                 DISPLAY, if set, is passed on (its socket in /tmp/.X11-unix)
#   --bind DIR    make DIR visible to Wine (the clone and the current directory always are)
#
# COMMAND runs on this side, with `wine` and `wineserver` on its PATH that run in the root;
# a COMMAND ending in .exe is run with wine. Wine's prefix is a fresh copy (an overlay) of the
# one made with the root, so nothing a run writes (the registry, say) outlives it. WINEDEBUG
# is -all unless set. COMMAND also sees TIRVA_SIM_PIDS, TIRVA_SIM, WINDOWS_WORLD_DIR (a
# scratch directory, removed at the end), WINDOWS_WORLD_ROOT (the root as Wine sees it) and
# WINDOWS_WORLD_PCSCD_PID (to stop the service, as Windows stops its own).
# Everything started in the world stops with it. The exit status is COMMAND's, 128+N when the
# world is stopped by signal N, and 125 when it cannot be set up.
set -euo pipefail

source "$(dirname "$(readlink -f "$0")")/lib.sh"
own_status=125
readonly cache=${TIRVA_CACHE:-/var/cache/tirva-build}
readonly wait_steps=150 # of 0.1 s: how long pcscd, each token and X may take to appear

# ---- Outside: prepare the cached parts, then enter the namespaces.
if [ "${1:-}" != --inside-namespaces ]; then
    [ "$(id -u)" -eq 0 ] || fail "needs root, for the namespaces and the root's pcscd (try sudo)"
    case ${1:-} in -h | --help | '') usage ;; esac
    root=$("$top/scripts/windows-root.sh") || fail "no test root"
    # The reader driver that answers the ATR attribute, built for the root from the test tree.
    source=$top/tests/windows/vpcd_atr.c
    driver=$cache/vpcd-atr-$(sha256sum "$source" | cut -c1-12).so
    if [ ! -f "$driver" ]; then
        command -v gcc >/dev/null || fail "gcc is missing (scripts/windows-deps.sh)"
        gcc -O2 -Wall -Wextra -Werror -shared -fPIC -I/usr/include/PCSC -o "$driver.tmp.$$" \
            "$source" -ldl || fail "cannot build $source"
        mv "$driver.tmp.$$" "$driver"
    fi
    enter_world "$root" "$driver" "$@"
fi

# ---- Inside: this shell is the PID namespace's first process; when it ends, the kernel
# ends whatever is left in the world.
shift
root=$1
driver=$2
shift 2

sims=()
no_sim=0
reader_name="Virtual PCD"
xvfb=0
binds=()
while [ $# -gt 0 ]; do
    case $1 in
        --sim)
            add_sim "${2:-}"
            shift
            ;;
        --no-sim) no_sim=1 ;;
        --reader-name)
            [ $# -ge 2 ] && [ -n "$2" ] && [[ $2 != *'"'* ]] || usage
            reader_name=$2
            shift
            ;;
        --xvfb) xvfb=1 ;;
        --bind)
            [ $# -ge 2 ] || usage
            binds+=("$(readlink -f "$2")")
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
if [ $no_sim -eq 1 ]; then
    [ ${#sims[@]} -eq 0 ] || fail "--no-sim and --sim exclude each other"
elif [ ${#sims[@]} -eq 0 ]; then
    sims=(t1)
fi

tirva_sim=$(tirva_sim_path)
[ ${#sims[@]} -eq 0 ] || [ -x "$tirva_sim" ] ||
    fail "no tirva-sim: build the Linux edition (scripts/build.sh), or name it with TIRVA_SIM"

work=$(mktemp -d "${TMPDIR:-/tmp}/windows-world.XXXXXX")
pids=() # started by this world (X, pcscd), stopped after the tokens in reverse order
sim_pids=()
command_pid=

# shellcheck disable=SC2317 # called through trap_cleanup
cleanup() {
    local entry i stray=()
    if [ -n "$command_pid" ]; then stop_pids "$command_pid"; fi
    # Wine's server and any program still running under it.
    if [ -x "$work/bin/wineserver" ]; then timeout 10 "$work/bin/wineserver" -k 2>/dev/null || true; fi
    stop_pids "${sim_pids[@]}"
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pids "${pids[$i]}"; done
    # Whatever else is still running here was started by COMMAND (this is a PID namespace).
    for entry in /proc/[0-9]*; do
        [ "${entry#/proc/}" != $$ ] && stray+=("${entry#/proc/}")
    done 2>/dev/null
    stop_pids "${stray[@]}"
    # Everything is mounted under $work: detached in one go (the namespace would drop it all
    # anyway), leaving the empty directory on the outside. Never a recursive removal here:
    # the host's directories are bound inside.
    umount -R "$work" 2>/dev/null || umount -l "$work" 2>/dev/null || true
    if mountpoint -q "$work"; then
        log "$work is still mounted; left as it is"
    else
        rmdir "$work" 2>/dev/null || log "$work is not empty; left as it is"
    fi
}
trap_cleanup

ip link set lo up || fail "cannot bring up the loopback interface"

# The root, writable for this world only: an overlay on tmpfs over the cached tree.
mount -t tmpfs -o mode=0755 windows-world "$work" || fail "cannot mount a tmpfs on $work"
mkdir "$work/upper" "$work/overlay-work" "$work/root" "$work/bin" "$work/logs"
mount -t overlay windows-world-root \
    -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/overlay-work" "$work/root" ||
    fail "cannot mount an overlay over $root"
r=$work/root
# Wine's prefix: the cached one made with the root, with this world's writes on top.
mkdir -p "$r/root/.wine" "$work/prefix-upper" "$work/prefix-work"
mount -t overlay windows-world-prefix \
    -o "lowerdir=$cache/wine-prefix,upperdir=$work/prefix-upper,workdir=$work/prefix-work" \
    "$r/root/.wine" || fail "cannot mount an overlay over $cache/wine-prefix"
mount -t proc proc "$r/proc" || fail "cannot mount /proc in the root"
mount --rbind /dev "$r/dev" || fail "cannot bind /dev into the root"
mount -t tmpfs -o mode=0755 windows-world-run "$r/run" || fail "cannot mount the root's /run"
mkdir -p "$r/run/pcscd" "$r/run/user/0" "$r/tmp/.X11-unix"
chmod 0700 "$r/run/user/0"
chmod 1777 "$r/tmp" "$r/tmp/.X11-unix"

# The clone, the current directory and whatever was asked: at the same paths in the root,
# so that a path means the same file on both sides (Wine's Z: drive is the root's /).
for dir in "$top" "$PWD" "${binds[@]}"; do
    # Never / or /tmp: the root keeps its own (Wine's server sockets live in /tmp).
    case $dir in / | /tmp | /tmp/) continue ;; esac
    [ -e "$r$dir" ] && [ "$(stat -c %d:%i "$dir")" = "$(stat -c %d:%i "$r$dir" 2>/dev/null)" ] &&
        continue
    # Read-only: what runs in the world reads the programs; it writes in the root's overlay.
    mkdir -p "$r$dir" && mount --rbind "$dir" "$r$dir" && mount -o remount,bind,ro "$r$dir" ||
        fail "cannot make $dir visible to Wine"
done

# X: a private server, or the caller's (its socket directory shared into the root).
if [ $xvfb -eq 1 ]; then
    command -v Xvfb >/dev/null || fail "Xvfb is missing (scripts/windows-deps.sh)"
    # Sockets in a private directory; -displayfd picks a number no other server's lock holds.
    mount -t tmpfs -o mode=1777 windows-world-x11 /tmp/.X11-unix 2>/dev/null ||
        { mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 windows-world-x11 /tmp/.X11-unix; } ||
        fail "cannot mount a private /tmp/.X11-unix"
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/logs/display" \
        >"$work/logs/xvfb.log" 2>&1 &
    pids+=($!)
    wait_until "${pids[-1]}" test -s "$work/logs/display" ||
        { show_log "$work/logs/xvfb.log"; fail "Xvfb did not start"; }
    export DISPLAY=:$(head -1 "$work/logs/display")
fi
if [ -d /tmp/.X11-unix ]; then
    mount --bind /tmp/.X11-unix "$r/tmp/.X11-unix" || fail "cannot share the X sockets"
fi
# The caller's X authority, if any, for Wine in the root (this side keeps its own path).
wine_xauthority=
if [ -n "${XAUTHORITY:-}" ] && [ -f "$XAUTHORITY" ]; then
    cp "$XAUTHORITY" "$r/tmp/.Xauthority" && wine_xauthority=/tmp/.Xauthority
fi

# The root's pcscd, with vpcd behind the driver that answers the ATR attribute.
mkdir -p "$r/usr/local/lib/tirva"
cp "$driver" "$r/usr/local/lib/tirva/vpcd-atr.so"
rm -f "$r"/etc/reader.conf.d/*
vpcd_reader_conf "$reader_name" /usr/local/lib/tirva/vpcd-atr.so >"$r/etc/reader.conf.d/vpcd"
# Info level shows card events; never --apdu, which would log PINs. No D-Bus here: no polkit.
chroot "$r" /usr/sbin/pcscd --foreground --info --disable-polkit >"$work/logs/pcscd.log" 2>&1 &
pids+=($!)
wait_until "${pids[-1]}" test -S "$r/run/pcscd/pcscd.comm" ||
    { show_log "$work/logs/pcscd.log"; fail "pcscd did not start"; }
export WINDOWS_WORLD_PCSCD_PID=${pids[-1]}

start_tokens "$work/logs/pcscd.log" "$work/logs" "$reader_name" "${sims[@]}"

# wine and wineserver for this side: they run in the root, in the current directory. Wine
# keeps the Unix QT_* variables from Windows programs (on a desktop they belong to the
# host's Qt); here they are meant for the program, so they go as WINEQT_*, which Wine
# hands on as QT_*.
for tool in wine wineserver; do
    cat >"$work/bin/$tool" <<EOF
#!/bin/bash
qt=()
while IFS= read -r -d '' entry; do
    case \$entry in QT_*=*) qt+=("WINE\$entry") ;; esac
done < <(env -0)
exec chroot "$r" /usr/bin/env -C "\$PWD" HOME=/root WINEPREFIX=/root/.wine XDG_RUNTIME_DIR=/run/user/0 \
    \${XAUTHORITY:+XAUTHORITY=$wine_xauthority} "\${qt[@]}" \
    WINEDEBUG="\${WINEDEBUG--all}" /usr/bin/$tool "\$@"
EOF
    chmod +x "$work/bin/$tool"
done
export PATH=$work/bin:$PATH
export TIRVA_SIM_PIDS="${sim_pids[*]}"
if [ -n "$tirva_sim" ]; then export TIRVA_SIM=$tirva_sim; fi
export WINDOWS_WORLD_DIR=$work/scratch WINDOWS_WORLD_ROOT=$r
export WINDOWS_WORLD_PCSCD_LOG=$work/logs/pcscd.log
mkdir "$work/scratch"

case $1 in *.exe | *.EXE) set -- wine "$@" ;; esac
run_command "$@"
