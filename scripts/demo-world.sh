#!/usr/bin/env bash
# Runs a program (the desktop tool, say) beside a virtual token in a private PC/SC world:
# its own pcscd with the token in "Virtual PCD 00 00"; the system's pcscd and readers are
# left alone. Needs root, as pcsc-world.sh does.
#   demo-world.sh [--t0] [--] PROGRAM [ARGS...]
# --t0 gives a T=0 token (default T=1). The token's factory values are in sim/README.md.
set -euo pipefail
top=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)

protocol=t1
if [ "${1:-}" = --t0 ]; then protocol=t0; shift; fi
if [ "${1:-}" = -- ]; then shift; fi
if [ $# -eq 0 ]; then
    sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0" >&2
    exit 2
fi
exec "$top/scripts/pcsc-world.sh" --sim "$protocol" -- "$@"
