#!/usr/bin/env bash
# Runs a program (the desktop tool, say) beside a virtual token in a private PC/SC world:
# its own pcscd with the token in "Virtual PCD 00 00"; the system's pcscd and readers are
# left alone. Needs root, as pcsc-world.sh does.
#   demo-world.sh [--t0] [--] PROGRAM [ARGS...]
# --t0 gives a T=0 token (default T=1). The token's factory values are in sim/README.md.
# The exit status is PROGRAM's; 125 when no world can be made or no PROGRAM is named.
set -euo pipefail
source "$(dirname "$(readlink -f "$0")")/lib.sh"
own_status=125

protocol=t1
if [ "${1:-}" = --t0 ]; then protocol=t0; shift; fi
if [ "${1:-}" = -- ]; then shift; fi
[ $# -gt 0 ] || usage
exec "$top/scripts/pcsc-world.sh" --sim "$protocol" -- "$@"
