#!/usr/bin/env bash
# Takes a core of a running process with gdb's gcore and counts where it holds each given
# secret, as UTF-16 (little-endian, Qt's QString), UTF-8 and Windows-1251. Prints how the core
# looked (its size and the hits per secret and encoding, by label: never a secret itself) and
# exits 0 when no secret was found, 1 when one was, 2 when no core could be taken or a control
# was missing. The core itself is removed. Root's gdb can attach to a process that made itself undumpable; gcore
# leaves out the pages the process marked MADV_DONTDUMP, as the kernel's own core would.
#
#   core_scan.sh PID MOMENT [+LABEL=TEXT]... LABEL=SECRET...
#
# MOMENT says which moment the core shows, in the output. A SECRET is UTF-8 text. A +LABEL is
# a control: a text the process must hold at that moment as UTF-16 (a window title, a status
# text), so that a scan that could find nothing (a core without the heap, a broken pattern)
# does not pass for a clean one.
set -euo pipefail

[ $# -ge 3 ] || { sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0" >&2; exit 2; }
pid=$1
moment=$2
shift 2

dir=$(mktemp -d "${TMPDIR:-/tmp}/core-scan.XXXXXX")
trap 'rm -rf "$dir"' EXIT

if ! gcore -o "$dir/core" "$pid" >"$dir/gcore.log" 2>&1 || [ ! -s "$dir/core.$pid" ]; then
    echo "core_scan: no core of process $pid ($moment):" >&2
    tail -n 5 "$dir/gcore.log" >&2
    exit 2
fi
core=$dir/core.$pid

# The bytes of a text in an encoding, as a grep -P pattern of \xHH escapes.
pattern() {
    printf %s "$2" | iconv -f UTF-8 -t "$1" | od -An -v -tx1 | tr -s ' \n' ' ' |
        sed 's/^ //; s/ $//; s/\([0-9a-f][0-9a-f]\)/\\x\1/g; s/ //g'
}

count() { LC_ALL=C grep -obUaP "$1" "$core" | wc -l || true; }

hits_total=0
controls_missing=0
report="core $moment: $(stat -c %s "$core") bytes scanned"
for entry in "$@"; do
    label=${entry%%=*}
    secret=${entry#*=}
    if [ "${label#+}" != "$label" ]; then
        n=$(count "$(pattern UTF-16LE "$secret")")
        [ "$n" -gt 0 ] || controls_missing=1
        report+=$'\n'"  control ${label#+}: UTF-16LE $n"
        continue
    fi
    line="  $label:"
    for encoding in UTF-16LE UTF-8 WINDOWS-1251; do
        p=$(pattern "$encoding" "$secret") || { echo "core_scan: $label has no $encoding form" >&2; exit 2; }
        n=$(count "$p")
        hits_total=$((hits_total + n))
        line+=" $encoding $n"
    done
    report+=$'\n'"$line"
done
echo "$report"
if [ $controls_missing -ne 0 ]; then
    echo "core_scan: a control text is missing from the core: the scan cannot be trusted" >&2
    exit 2
fi
[ "$hits_total" -eq 0 ]
