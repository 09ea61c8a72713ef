#!/usr/bin/env bash
# apt-get that waits (up to 20 minutes) for another apt or dpkg to let go of its locks
# instead of failing at once: other builds on the machine may be installing too.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
for ((try = 0; try < 40; try++)); do
    if apt-get -o DPkg::Lock::Timeout=30 "$@"; then exit 0; fi
    status=$?
    # A lock still held shows in fuser; any other failure is final.
    if ! fuser /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock \
        /var/cache/apt/archives/lock >/dev/null 2>&1; then
        exit "$status"
    fi
    echo "windows-apt: apt is busy, waiting" >&2
    sleep 30
done
exit 1
