#!/usr/bin/env bash
# --help and --version of the three programs, with no display and no Qt platform named: each
# exits 0 and prints its text on standard output; the version is the project's.
#   info_options_test.sh VERSION WINDOW TIRVA_TOKEN TIRVA_SIM
set -euo pipefail
readonly version=$1
shift
fail() {
    echo "info_options_test: $*" >&2
    exit 1
}
bare=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)

# Without those options the window wants a display, and has none here.
window=$1
status=0
"${bare[@]}" timeout 10 "$window" >/dev/null 2>&1 || status=$?
[ $status -ne 0 ] && [ $status -ne 124 ] || fail "the window started without a display ($status)"

for program in "$@"; do
    name=${program##*/}
    for option in --version -V --help -h; do
        status=0
        out=$("${bare[@]}" "$program" "$option" 2>"${TMPDIR:-/tmp}/info-options.$$") || status=$?
        err=$(cat "${TMPDIR:-/tmp}/info-options.$$")
        rm -f "${TMPDIR:-/tmp}/info-options.$$"
        [ $status -eq 0 ] || fail "$name $option exits $status: $err"
        [ -z "$err" ] || fail "$name $option writes to standard error: $err"
        case $option in
            --version | -V) [ "$out" = "$name $version" ] || fail "$name $option says: $out" ;;
            *) [[ $out == "Usage: $name "* ]] || fail "$name $option says: ${out%%$'\n'*}" ;;
        esac
    done
done
echo "--help and --version answer without a display, version $version"
