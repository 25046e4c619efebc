#!/usr/bin/env bash
# Sets up a fresh Debian machine and runs every test: the format check, the default build's
# unit, end-to-end and package tests, the unit and end-to-end tests under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer, each fuzz target for a bounded time,
# the benchmarks as a smoke run, and last the Windows build with its tests under Wine. Any
# failure fails the whole run. Each stage prints its number and, when it ends, its time; a
# stage that runs long prints a line every 30 s, so a quiet stage is not taken for a hung one.
#
#   scripts/test.sh            everything
#   scripts/test.sh --quick    the format check and the default build's tests only
# QVR_FUZZ_SECONDS (default 60) bounds each fuzz target; QVR_JOBS the parallel build jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1
jobs="${QVR_JOBS:-$(nproc)}"
fuzz_seconds="${QVR_FUZZ_SECONDS:-60}"
heartbeat_secs=30

stage_format() {
    git ls-files '*.h' '*.cpp' | xargs -r clang-format --dry-run -Werror
    QVR_JOBS="$jobs" scripts/check-braces.sh
    scripts/check-rooms.py
}

stage_default() {
    cmake --preset default >/dev/null
    cmake --build --preset default -j "$jobs"
    ctest --preset default -j "$jobs"
}

stage_asan() {
    cmake --preset asan >/dev/null
    cmake --build --preset asan -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --preset asan -L 'unit|e2e' -j "$jobs"
}

stage_tsan() {
    cmake --preset tsan >/dev/null
    cmake --build --preset tsan -j "$jobs"
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --preset tsan -L 'unit|e2e' -j "$jobs"
}

stage_fuzz() {
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j "$jobs"
    scripts/run-fuzzers.sh build/fuzz "$fuzz_seconds"
}

stage_bench() {
    cmake --preset bench >/dev/null
    cmake --build --preset bench -j "$jobs"
    scripts/run-benchmarks.sh build/bench --smoke
    # The programs take Google Benchmark's own flags: JSON output stays valid JSON.
    build/bench/bench/crc_bench --smoke --benchmark_min_time=0.01 --benchmark_format=json \
        2>/dev/null | python3 -c 'import json, sys; assert json.load(sys.stdin)["benchmarks"]'
}

stage_windows() {
    # SQLite, OpenSSL and libmosquitto for Windows, from Debian's sources: built once, then cached.
    QVR_JOBS="$jobs" scripts/setup-windows-deps.sh
    cmake --preset windows >/dev/null
    cmake --build --preset windows -j "$jobs"
    ctest --preset windows -j "$jobs"
}

# The stages of this run, each "function|title".
stages=("stage_format|format check" "stage_default|default build and tests")
if [ "$quick" = 0 ]; then
    stages+=("stage_asan|unit and end-to-end tests under AddressSanitizer + UndefinedBehaviorSanitizer")
    stages+=("stage_tsan|unit and end-to-end tests under ThreadSanitizer")
    if [ -f tests/fuzz/CMakeLists.txt ]; then
        stages+=("stage_fuzz|fuzz targets, ${fuzz_seconds} s each")
    fi
    if [ -f bench/CMakeLists.txt ]; then
        stages+=("stage_bench|benchmarks (smoke run)")
    fi
    stages+=("stage_windows|Windows build (mingw-w64) and its tests under Wine")
fi

# Prints a line every heartbeat_secs while the stage runs.
heartbeat() {
    local label="$1" start="$2"
    while sleep "$heartbeat_secs"; do
        printf -- '---- %s: still running, %d s\n' "$label" $((SECONDS - start))
    done
}

heartbeat_pid=""
trap '[ -z "$heartbeat_pid" ] || kill "$heartbeat_pid" 2>/dev/null || true' EXIT

# Runs one stage in a subshell that stops at its first failing command, and says how long
# it took; a failing stage ends the run with its status.
run_stage() {
    local number="$1" fn="$2" title="$3"
    local label="[$number/${#stages[@]}] $title"
    local start=$SECONDS rc=0
    printf '\n==== %s ====\n' "$label"
    heartbeat "$label" "$start" &
    heartbeat_pid=$!
    ("$fn") &
    wait $! || rc=$?
    kill "$heartbeat_pid" 2>/dev/null || true
    wait "$heartbeat_pid" 2>/dev/null || true
    heartbeat_pid=""
    if [ "$rc" -ne 0 ]; then
        printf -- '---- %s: FAILED (status %d) after %d s\n' "$label" "$rc" $((SECONDS - start))
        exit "$rc"
    fi
    printf -- '---- %s: passed in %d s\n' "$label" $((SECONDS - start))
}

scripts/setup-debian.sh full

number=0
for entry in "${stages[@]}"; do
    number=$((number + 1))
    run_stage "$number" "${entry%%|*}" "${entry#*|}"
done

printf '\n==== all %d stages passed in %d s ====\n' "${#stages[@]}" "$SECONDS"
