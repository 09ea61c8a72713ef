#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, run and test.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    exec sudo "$0" "$@"
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
    cmake g++ make pkg-config \
    libpcsclite-dev pcscd vsmartcard-vpcd \
    libssl-dev \
    qt6-base-dev \
    libgtest-dev libgmock-dev \
    iproute2 util-linux procps \
    xvfb xauth fonts-dejavu-core xdotool gdb \
    dpkg-dev file desktop-file-utils \
    clang-14 libclang-rt-14-dev \
    gdb
