// Throughput as the channels grow: 1, 64, 256 and 1024 direct-mode channels of the real
// qvrhost process, each on a pseudo-terminal with one RTU (played by the bench) at its far
// end, and commands sent through the control socket in a closed loop (each channel has one
// command on its way; its frame on the line sends the next). Per size: commands a second,
// qvrhost's CPU time per command, and the time from a send request to its frame's last byte
// (p50, p99). The ledger is in memory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchMain.h"
#include "bench/support/ReplyLatency.h"
#include "bench/support/TrafficDriver.h"

namespace {

using qvr::bench::BenchOptions;
using qvr::bench::CounterRatio;
using qvr::bench::Goal;
using qvr::bench::RatioSpec;

std::string NameOf(int channels) {
    return "traffic/closed_loop/channels:" + std::to_string(channels);
}

void Measure(benchmark::State& state, int channels, double warmSeconds, double seconds) {
    for (auto _ : state) {
        qvr::bench::TrafficDriver driver({channels, std::string(), 4});
        std::string error;
        if (!driver.Start(error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            state.SkipWithError("the traffic did not start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(warmSeconds));
        driver.Take();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const qvr::bench::TrafficSample s = driver.Take();
        error = driver.Error();
        driver.Stop();
        if (!error.empty() || s.commands == 0) {
            std::fprintf(stderr, "%s\n", error.empty() ? "no command went out" : error.c_str());
            state.SkipWithError("the traffic stopped");
            return;
        }
        const double commands = static_cast<double>(s.commands);
        state.counters["cmds_per_s"] = commands / s.wallSeconds;
        state.counters["cpu_us_per_cmd"] = s.cpuSeconds / commands * 1e6;
        state.counters["p50_ms"] = qvr::bench::Quantile(s.toLine, 0.50) * 1e3;
        state.counters["p99_ms"] = qvr::bench::Quantile(s.toLine, 0.99) * 1e3;
        state.counters["commands"] = commands;
    }
}

std::vector<RatioSpec> RegisterAll(const BenchOptions& options) {
    const std::vector<int> sizes =
        options.smoke ? std::vector<int>{1, 4, 16} : std::vector<int>{1, 64, 256, 1024};
    const double warm = options.smoke ? 0.2 : 1.0;
    const double seconds = options.smoke ? 0.5 : 5.0;
    for (const int n : sizes) {
        benchmark::RegisterBenchmark(
            NameOf(n).c_str(),
            [n, warm, seconds](benchmark::State& s) { Measure(s, n, warm, seconds); })
            ->Iterations(1)
            ->Repetitions(options.smoke ? 1 : 3)
            ->Unit(benchmark::kSecond);
    }
    // The goals compare the largest size with the second (64 in a full run).
    const std::string small = std::to_string(sizes[1]);
    const std::string large = std::to_string(sizes.back());
    std::vector<RatioSpec> specs = {
        CounterRatio("commands/s, " + large + " / " + small + " channels", "cmds_per_s",
                     NameOf(sizes.back()), NameOf(sizes[1]), Goal::AtLeast, 0.9),
        CounterRatio("CPU per command, " + large + " / " + small + " channels", "cpu_us_per_cmd",
                     NameOf(sizes.back()), NameOf(sizes[1]), Goal::AtMost, 1.3),
    };
    for (const int n : sizes) {
        const std::string c = std::to_string(n);
        specs.push_back(
            CounterRatio("commands/s, " + c + " channels", "cmds_per_s", NameOf(n), ""));
        specs.push_back(CounterRatio("qvrhost CPU per command, us, " + c + " channels",
                                     "cpu_us_per_cmd", NameOf(n), ""));
        specs.push_back(
            CounterRatio("send to line p99, ms, " + c + " channels", "p99_ms", NameOf(n), ""));
    }
    return specs;
}

}  // namespace

int main(int argc, char** argv) {
    return qvr::bench::RunBenchmarkProgram(argc, argv, RegisterAll);
}
