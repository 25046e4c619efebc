#!/usr/bin/env bash
# Runs every benchmark program of a build configured with -DQVR_BUILD_BENCH=ON and prints
# each one's ratios after its table.
#
#   scripts/run-benchmarks.sh BUILD_DIR            full run, 5 repetitions of everything
#                                                  (about 20 minutes: the latency, scale and
#                                                  reply programs run in real time)
#   scripts/run-benchmarks.sh BUILD_DIR --smoke    every program briefly, small sizes only;
#                                                  fails when any program fails
#
# Extra arguments after these go to every program (--benchmark_filter=..., say).
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_DIR [--smoke] [benchmark arguments...]" >&2
    exit 2
fi
build_dir="$1"
shift
smoke=0
if [ "${1:-}" = "--smoke" ]; then
    smoke=1
    shift
fi

bench_dir="$build_dir/bench"
programs=(crc_bench frame_bench receive_bench send_bench latency_bench scale_bench reply_e2e_bench
    ledger_bench broker_e2e_bench broker_path_bench traffic_scale_bench soak_bench
    http_scrape_bench)

status=0
for program in "${programs[@]}"; do
    exe="$bench_dir/$program"
    if [ ! -x "$exe" ]; then
        echo "missing: $exe (build with -DQVR_BUILD_BENCH=ON)" >&2
        status=1
        continue
    fi
    printf '\n==== %s ====\n' "$program"
    if [ "$smoke" = 1 ]; then
        args=(--smoke --benchmark_min_time=0.01)
    else
        # Every ratio is the median of its repetitions (a program may fix its own number).
        # The repetitions of a program's benchmarks are interleaved at random, so that both
        # sides of a ratio are timed across the same stretch of the machine's life and a slow
        # spell does not fall on one side only.
        args=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true
            --benchmark_enable_random_interleaving=true)
    fi
    if ! "$exe" "${args[@]}" "$@"; then
        echo "FAILED: $program" >&2
        status=1
    fi
done
# The control channel's send round trip: the Linux socket against the Windows build's pipe
# under Wine, when a Windows build is at hand (QVR_WINDOWS_BUILD, else build/windows).
windows_dir="${QVR_WINDOWS_BUILD:-$(dirname "$0")/../build/windows}"
if [ -x "$windows_dir/bin/qvrhost.exe" ] && [ -x "$windows_dir/bin/control_round_trip.exe" ]; then
    printf '\n==== control_pipe_vs_socket ====\n'
    count=500
    if [ "$smoke" = 1 ]; then
        count=20
    fi
    if ! python3 "$(dirname "$0")/../bench/control_pipe_vs_socket.py" "$build_dir" \
        "$windows_dir" "$count"; then
        echo "FAILED: control_pipe_vs_socket" >&2
        status=1
    fi
else
    printf '\n==== control_pipe_vs_socket ====\nskipped: no Windows build at %s\n' "$windows_dir"
fi
exit "$status"
