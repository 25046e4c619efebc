#!/usr/bin/env bash
# Sets up a fresh Debian machine and runs every test: the default build's unit and end-to-end
# tests, the unit tests under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer, each fuzz target for a bounded time, the benchmarks as a smoke run, the
# format check, and last the Windows build with its tests under Wine. Any failure fails the
# whole run.
#
#   scripts/test.sh            everything
#   scripts/test.sh --quick    the default build's tests only
# QVR_FUZZ_SECONDS (default 60) bounds each fuzz target; QVR_JOBS the parallel build jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1
jobs="${QVR_JOBS:-$(nproc)}"
fuzz_seconds="${QVR_FUZZ_SECONDS:-60}"

stage() { printf '\n==== %s ====\n' "$*"; }

scripts/setup-debian.sh

stage "format check"
git ls-files '*.h' '*.cpp' | xargs -r clang-format --dry-run -Werror
QVR_JOBS="$jobs" scripts/check-braces.sh

stage "default build and tests"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

[ "$quick" = 1 ] && exit 0

stage "unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --preset asan -L unit -j "$jobs"

stage "unit tests under ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --preset tsan -L unit -j "$jobs"

if [ -d tests/fuzz ] && [ -f tests/fuzz/CMakeLists.txt ]; then
    stage "fuzz targets, ${fuzz_seconds} s each"
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j "$jobs"
    scripts/run-fuzzers.sh build/fuzz "$fuzz_seconds"
fi

if [ -f bench/CMakeLists.txt ]; then
    stage "benchmarks (smoke run)"
    cmake --preset bench >/dev/null
    cmake --build --preset bench -j "$jobs"
    scripts/run-benchmarks.sh build/bench --smoke
    # The programs take Google Benchmark's own flags: JSON output stays valid JSON.
    build/bench/bench/crc_bench --smoke --benchmark_min_time=0.01 --benchmark_format=json \
        2>/dev/null | python3 -c 'import json, sys; assert json.load(sys.stdin)["benchmarks"]'
fi

stage "Windows build (mingw-w64) and its tests under Wine"
# SQLite, OpenSSL and libmosquitto for Windows, from Debian's sources: built once, then cached.
QVR_JOBS="$jobs" scripts/setup-windows-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs"

stage "all tests passed"
