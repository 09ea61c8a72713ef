# Checks of tirva-token.exe's runs, for the scripts that drive it under Wine (cli_e2e.sh,
# cli_names_e2e.sh). Sourced, not run; the script sets `exe` and `scratch` first, and names
# what it checks in `context`.

checks=0
failures=0
context=
status=0

fail() {
    failures=$((failures + 1))
    echo "FAILED [$context] $*"
    echo "  exit: $status"
    sed 's/^/  out: /' "$scratch/out"
    sed 's/^/  err: /' "$scratch/err"
}

# Runs the program with INPUT on its standard input; keeps status, out and err (the lines'
# carriage returns, which a Windows console program may write, taken off).
run() {
    local input=$1
    shift
    status=0
    printf '%s' "$input" | wine "$exe" "$@" >"$scratch/out.raw" 2>"$scratch/err.raw" || status=$?
    tr -d '\r' <"$scratch/out.raw" >"$scratch/out"
    tr -d '\r' <"$scratch/err.raw" >"$scratch/err"
}

expect_status() {
    checks=$((checks + 1))
    [ "$status" -eq "$1" ] || fail "exit status $status, expected $1"
}

expect_out() {
    checks=$((checks + 1))
    [ "$(cat "$scratch/out")" = "$1" ] || fail "standard output is not: $1"
}

expect_err_has() {
    checks=$((checks + 1))
    grep -qF -- "$1" "$scratch/err" || fail "standard error lacks: $1"
}

expect_err_lacks() {
    checks=$((checks + 1))
    ! grep -qiF -- "$1" "$scratch/err" || fail "standard error shows: $1"
}

# The status, then a text that standard output or standard error must hold.
expect() {
    checks=$((checks + 1))
    [ "$status" -eq "$1" ] || { fail "exit status $status, expected $1"; return; }
    cat "$scratch/out" "$scratch/err" | grep -qF -- "$2" || fail "the output lacks: $2"
}
