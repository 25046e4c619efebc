#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, each from its seed corpus, and
# prints the executions each reached. Fails if any target finds a fault (or none is found).
#
#   scripts/run-fuzzers.sh BUILD_DIR SECONDS
#
# BUILD_DIR is the fuzz build (the targets are in BUILD_DIR/fuzz). The seed corpus of a
# target is tests/fuzz/corpus/<target>; it is copied to a temporary directory first, so the
# inputs the fuzzer adds never land in the tree. A failing input is kept and its path shown.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD_DIR SECONDS" >&2
    exit 2
fi
build_dir="$1"
seconds="$2"
root="$(cd "$(dirname "$0")/.." && pwd)"
corpus_root="$root/tests/fuzz/corpus"

bin_dir="$build_dir/fuzz"
[ -d "$bin_dir" ] || bin_dir="$build_dir"
mapfile -t targets < <(find "$bin_dir" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
if [ ${#targets[@]} -eq 0 ]; then
    echo "no fuzz targets in $bin_dir" >&2
    exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/qvr-fuzz.XXXXXX")"
failed=0
printf '%-28s %15s  %s\n' target executions result
for exe in "${targets[@]}"; do
    name="$(basename "$exe")"
    corpus="$work/$name/corpus"
    artifacts="$work/$name/artifacts/"
    mkdir -p "$corpus" "$artifacts"
    if [ -d "$corpus_root/$name" ]; then
        cp -R "$corpus_root/$name/." "$corpus/"
    fi
    log="$work/$name/log"
    status=0
    "$exe" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts" \
        "$corpus" >"$log" 2>&1 || status=$?
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    if [ "$status" -eq 0 ] && [ -n "$execs" ]; then
        printf '%-28s %15s  %s\n' "$name" "$execs" ok
    else
        printf '%-28s %15s  %s\n' "$name" "${execs:-?}" "FAILED (exit $status)"
        tail -n 40 "$log" | sed 's/^/    /'
        for a in "$artifacts"*; do
            [ -e "$a" ] && echo "    failing input kept at $a ($(od -An -tx1 -v "$a" | head -c 300 | tr -s ' \n' ' '))"
        done
        failed=1
    fi
done

if [ "$failed" -ne 0 ]; then
    echo "fuzzing found faults; logs and inputs are in $work" >&2
    exit 1
fi
rm -rf "$work"
