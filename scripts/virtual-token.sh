#!/usr/bin/env bash
# Puts a virtual token into the system's pcscd, in the reader that the vsmartcard-vpcd
# package provides, to try the tool without hardware. Options go to tirva-sim, e.g.
#   virtual-token.sh --protocol t0            a T=0 token instead of T=1
#   virtual-token.sh --port 35964             into "Virtual PCD 00 01"
#   virtual-token.sh --pin 4321 --verbose     another PIN; print the command headers
# The simulator is $TIRVA_SIM, else the one in build-sim/ or build/.
set -euo pipefail
source "$(dirname "$(readlink -f "$0")")/lib.sh"

sim=$(tirva_sim_path)
[ -x "$sim" ] || fail "no tirva-sim; build the project first (scripts/build.sh)"
[ -e /etc/reader.conf.d/vpcd ] || fail "vpcd is not installed: apt-get install vsmartcard-vpcd"

cat <<'TEXT'
A virtual token is going into the system's pcscd: reader "Virtual PCD 00 00" (or 00 01
with --port 35964). pcscd loads vpcd's reader when it starts; if it is not running yet
(it is started on demand), the token appears as soon as a PC/SC program starts it, and
comes back by itself when pcscd restarts. Its factory PIN and administrator password
are in sim/README.md. Ctrl-C takes the token out.
TEXT
exec "$sim" "$@"
