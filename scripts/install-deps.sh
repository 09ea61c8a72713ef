#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs, by what they are for:
#   install-deps.sh [build] [run] [test] [bench]      (none named: all four)
#   build  compile the programs and make the Debian packages
#   run    start them beside a virtual token in a private PC/SC world
#   test   the tests, the sanitizers and fuzzing, the checks of the packages, and a journald
#          for the audit record's
#   bench  the benchmarks: a private X server, its fonts, XTest to click and type, a session bus
# When every package is installed already it does nothing at all: no apt, no root. Otherwise
# it asks for root through sudo (unless it has it), and waits for another apt or dpkg to
# finish (up to $APT_LOCK_WAIT seconds, default 600) rather than failing at once.
set -euo pipefail

build=(cmake g++ make pkg-config libpcsclite-dev libssl-dev libsystemd-dev qt6-base-dev libp11-kit-dev
    libxcb1-dev dpkg-dev help2man gzip)
run=(pcscd vsmartcard-vpcd iproute2 util-linux procps)
test=(libgtest-dev libgmock-dev xvfb xauth fonts-dejavu-core xdotool xclip gdb
    clang-14 libclang-rt-14-dev
    file desktop-file-utils lintian appstream man-db bash-completion
    dbus-daemon at-spi2-core python3-pyatspi systemd softhsm2 opensc)
bench=(xvfb fonts-dejavu-core libxtst-dev dbus-daemon)

sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(build run test bench)
wanted=()
for set in "${sets[@]}"; do
    case $set in
        build) wanted+=("${build[@]}") ;;
        run) wanted+=("${run[@]}") ;;
        test) wanted+=("${test[@]}") ;;
        bench) wanted+=("${bench[@]}") ;;
        *)
            echo "install-deps.sh: no set '$set'; the sets are build, run, test and bench" >&2
            exit 2
            ;;
    esac
done

missing=()
for package in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null) || status=
    [[ $status == ii* ]] || missing+=("$package")
done
[ ${#missing[@]} -gt 0 ] || exit 0

if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null; then
        exec sudo "$0" "$@"
    fi
    echo "install-deps.sh: these packages are missing; run this as root to install them:" \
        "${missing[*]}" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
lock_wait=${APT_LOCK_WAIT:-600}
# apt-get install waits for the dpkg lock itself; apt-get update takes the package lists'
# lock, for which apt has no wait, so it is tried again while another apt holds that.
waited=0
until log=$(LC_ALL=C apt-get -q update 2>&1); do
    if [[ $log != *"Could not get lock"* ]] || [ "$waited" -ge "$lock_wait" ]; then
        printf '%s\n' "$log" >&2
        exit 1
    fi
    [ "$waited" -gt 0 ] || echo "install-deps.sh: waiting for another apt to finish" >&2
    sleep 5
    waited=$((waited + 5))
done
apt-get -o DPkg::Lock::Timeout="$lock_wait" install -y -q --no-install-recommends \
    "${missing[@]}"
