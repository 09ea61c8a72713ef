#!/usr/bin/env bash
# Takes a core of a running process with gdb's gcore and counts where it holds each given
# secret, as UTF-16 (little-endian, Qt's QString), UTF-8 and Windows-1251. Prints how the core
# looked (its size and the hits per secret and encoding, by label: never a secret itself) and
# exits 0 when no secret was found, 1 when one was, 2 when no core could be taken or a control
# was missing. The core it takes is removed. Root's gdb can attach to a process that made itself undumpable; gcore
# leaves out the pages the process marked MADV_DONTDUMP, as the kernel's own core would.
#
#   core_scan.sh [--memory] PID MOMENT [+LABEL=TEXT]... [%LABEL=HEX]... LABEL=SECRET...
#   core_scan.sh [--memory] --core FILE MOMENT ...
#
# MOMENT says which moment the core shows, in the output. A SECRET is UTF-8 text. A +LABEL is
# a control: a text the process must hold at that moment as UTF-16 (a window title, a status
# text), so that a scan that could find nothing (a core without the heap, a broken pattern)
# does not pass for a clean one. A %LABEL is a secret given as bytes, in hex (a hash's state),
# searched for as they are. --core scans a core taken already (by gdb holding the process at
# a breakpoint, which no second debugger could attach to), and leaves it to its owner.
# --memory searches the process's memory alone, not the notes that hold its threads'
# registers: a thread caught computing with a secret holds it in its registers.
set -euo pipefail

usage() { sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0" >&2; exit 2; }
memory_only=0
if [ "${1-}" = --memory ]; then
    memory_only=1
    shift
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/core-scan.XXXXXX")
trap 'rm -rf "$dir"' EXIT
if [ "${1-}" = --core ]; then
    [ $# -ge 4 ] || usage
    core=$2
    moment=$3
    shift 3
    [ -s "$core" ] || { echo "core_scan: no core in $core ($moment)" >&2; exit 2; }
else
    [ $# -ge 3 ] || usage
    pid=$1
    moment=$2
    shift 2
    if ! gcore -o "$dir/core" "$pid" >"$dir/gcore.log" 2>&1 || [ ! -s "$dir/core.$pid" ]; then
        echo "core_scan: no core of process $pid ($moment):" >&2
        tail -n 5 "$dir/gcore.log" >&2
        exit 2
    fi
    core=$dir/core.$pid
fi
if [ $memory_only -eq 1 ]; then
    # A copy with its notes (registers, the process's description) zeroed.
    cp "$core" "$dir/memory"
    core=$dir/memory
    notes=$(LC_ALL=C readelf -lW "$core" | awk '$1 == "NOTE" { print $2, $5 }')
    [ -n "$notes" ] || { echo "core_scan: no notes in the core ($moment)" >&2; exit 2; }
    while read -r offset size; do
        head -c $((size)) /dev/zero |
            dd of="$core" bs=64K seek=$((offset)) oflag=seek_bytes conv=notrunc status=none
    done <<<"$notes"
    moment+=" (its memory, without the registers)"
fi

# The bytes of a text in an encoding, as a grep -P pattern of \xHH escapes.
pattern() {
    printf %s "$2" | iconv -f UTF-8 -t "$1" | od -An -v -tx1 | tr -s ' \n' ' ' |
        sed 's/^ //; s/ $//; s/\([0-9a-f][0-9a-f]\)/\\x\1/g; s/ //g'
}

count() { LC_ALL=C grep -obUaP "$1" "$core" | wc -l || true; }
# Bytes given in hex, any of them (grep would take a newline byte for the end of a line).
count_bytes() { perl -0777 -ne 'BEGIN { $b = pack "H*", shift } $n += () = /\Q$b\E/g; END { print $n + 0 }' "$1" "$core"; }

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
    if [ "${label#%}" != "$label" ]; then
        [[ $secret =~ ^([0-9a-fA-F]{2})+$ ]] || { echo "core_scan: ${label#%} is not hex bytes" >&2; exit 2; }
        n=$(count_bytes "$secret")
        hits_total=$((hits_total + n))
        report+=$'\n'"  ${label#%}: bytes $n"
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
