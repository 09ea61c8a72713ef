#!/usr/bin/env bash
# The tests under the sanitizers, and fuzzing.
#
#   sanitize.sh [--fuzz-seconds N] [--no-asan] [--no-fuzz]
#
# 1. Builds every test that needs no root and no real stack (ctest labels other than e2e
#    and package: the unit, operation, UI and fuzz-corpus tests) with gcc's AddressSanitizer
#    and UndefinedBehaviorSanitizer, leak detection on, any finding fatal, in build-asan/
#    (or $ASAN_BUILD_DIR), and runs them.
# 2. Builds the libFuzzer targets with clang in build-fuzz/ (or $FUZZ_BUILD_DIR) and fuzzes
#    them from their seeds for N seconds in all (default 180), shared by the weights in the
#    list below: token_fuzzer (what the token, reader and pcscd answer; tests/fuzz/corpus),
#    cli_input_fuzzer (tirva-token's secret input; corpus-cli-input), apdu_trace_fuzzer (the
#    APDU trace; corpus-trace) and helpdesk_input_fuzzer (the codes, master secret and serial
#    number as typed; corpus-helpdesk-input). What each finds interesting stays in
#    build-fuzz/<its seeds' folder name> for the next run; a crash is written to
#    build-fuzz/artifacts/ and replays with: build-fuzz/tests/fuzz/<target> FILE
#
# Longer runs: sanitize.sh --no-asan --fuzz-seconds 3600
set -euo pipefail
source "$(dirname "$(readlink -f "$0")")/lib.sh"
asan_build=${ASAN_BUILD_DIR:-$top/build-asan}
fuzz_build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
fuzz_seconds=180
run_asan=1
run_fuzz=1
while [ $# -gt 0 ]; do
    case $1 in
        --fuzz-seconds)
            [ $# -ge 2 ] || usage
            fuzz_seconds=$2
            shift
            ;;
        --no-asan) run_asan=0 ;;
        --no-fuzz) run_fuzz=0 ;;
        *) usage ;;
    esac
    shift
done

jobs=$(nproc)
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:check_initialization_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=report_objects=1

if [ $run_asan -eq 1 ]; then
    echo "== AddressSanitizer + UndefinedBehaviorSanitizer: $asan_build"
    start=$SECONDS
    cmake -S "$top" -B "$asan_build" -DCMAKE_BUILD_TYPE=None \
        -DCMAKE_CXX_COMPILER=g++ \
        -DCMAKE_CXX_FLAGS="-O0 -g1 $sanitizers" \
        -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
    # The programs of those tests, built here and named after their targets.
    mapfile -t tests < <(cd "$asan_build" && ctest -N -LE 'e2e|package' | sed -n 's/^ *Test *#[0-9]*: //p')
    mapfile -t targets < <(
        for test in "${tests[@]}"; do
            # A test that runs a script of the tree has no program here (grep finds none).
            { grep -rhF --include=CTestTestfile.cmake "add_test([=[$test]=] \"$asan_build/" \
                "$asan_build" || true; } | sed 's/^add_test(\[=\[[^]]*\]=\] "\([^"]*\)".*/\1/'
        done | xargs -r -n1 basename | sort -u)
    [ ${#targets[@]} -gt 0 ] || fail "no tests found"
    cmake --build "$asan_build" -j"$jobs" --target "${targets[@]}"
    (cd "$asan_build" && ctest --output-on-failure -j"$jobs" -LE 'e2e|package')
    echo "== sanitized tests: $((SECONDS - start)) s (build and run), ${#targets[@]} programs"
fi

if [ $run_fuzz -eq 1 ]; then
    echo "== libFuzzer: $fuzz_build, $fuzz_seconds s shared by the targets"
    start=$SECONDS
    command -v clang++-14 >/dev/null || fail "clang++-14 is missing"
    cmake -S "$top" -B "$fuzz_build" -DCMAKE_BUILD_TYPE=None -DTIRVA_FUZZ=ON \
        -DCMAKE_CXX_COMPILER=clang++-14 \
        -DCMAKE_CXX_FLAGS="-O1 -g $sanitizers -fsanitize=fuzzer-no-link" \
        -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
    # Each target, its seeds in the tree, where what it finds interesting is kept, and its
    # weight in the time: the token's target, with the most paths to cover, gets the most.
    fuzzers=(
        "token_fuzzer corpus corpus 3"
        "cli_input_fuzzer corpus-cli-input corpus-cli-input 2"
        "apdu_trace_fuzzer corpus-trace corpus-trace 2"
        "helpdesk_input_fuzzer corpus-helpdesk-input corpus-helpdesk-input 2"
    )
    names=()
    weights=0
    for entry in "${fuzzers[@]}"; do
        read -r fuzzer _ _ weight <<<"$entry"
        names+=("$fuzzer")
        weights=$((weights + weight))
    done
    cmake --build "$fuzz_build" -j"$jobs" --target "${names[@]}"
    mkdir -p "$fuzz_build/artifacts"
    summary=()
    for entry in "${fuzzers[@]}"; do
        read -r fuzzer seeds kept weight <<<"$entry"
        seconds=$((fuzz_seconds * weight / weights))
        [ "$seconds" -ge 1 ] || seconds=1
        mkdir -p "$fuzz_build/$kept"
        log=$fuzz_build/$fuzzer.log
        status=0
        "$fuzz_build/tests/fuzz/$fuzzer" -max_total_time="$seconds" -timeout=10 \
            -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$fuzz_build/artifacts/$fuzzer-" \
            "$fuzz_build/$kept" "$top/tests/fuzz/$seeds" >"$log" 2>&1 || status=$?
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        if [ $status -ne 0 ]; then
            tail -n 60 "$log" >&2
            fail "$fuzzer found a failing input after ${runs:-?} runs;" \
                "it is in $fuzz_build/artifacts/ (whole log: $log)"
        fi
        summary+=("$fuzzer: $seconds s, ${runs:-?} runs, $(find "$fuzz_build/$kept" -type f | wc -l) inputs kept")
    done
    echo "== fuzzing: $((SECONDS - start)) s (build included), nothing found"
    printf '   %s\n' "${summary[@]}"
fi
