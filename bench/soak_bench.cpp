// A long run: commands through the control socket of the real qvrhost process against the
// RTUs the bench plays (8 direct-mode channels on pseudo-terminals, a closed loop: each
// channel has one command on its way), with the ledger in memory and with its file. After
// 10 000 commands and again at the top count: qvrhost's resident set, the time of a status
// request, and a send's p99 (request to answer) with and without a status asked 10 times a
// second. The top count is 1 000 000 unless --soak_commands=N says otherwise.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

constexpr int kChannels = 8;
// The summary labels in RegisterAll spell this rate out as "10/s", so both have to change
// together.
constexpr int kStatusPerSecond = 10;
constexpr char kLedgerFile[] = "soak_bench_ledger.db";  // in the working directory: a disk
constexpr char kMemory[] = "soak/ledger_in_memory";
constexpr char kFile[] = "soak/ledger_file";

// TakeTopCount sets this and g_topGiven before RegisterAll reads them.
long long g_topCommands = 1000000;  // --soak_commands
// Tells a count given by hand from the default, so that --smoke shortens the run only when no
// count was asked for.
bool g_topGiven = false;

struct Probe {
    double residentMb = 0;
    double statusMs = 0;
    double sendP99Ms = 0;
    double sendP99StatusMs = 0;
};

// Takes the figures in a fixed order: memory, status time, then two send windows of equal length,
// the first without status polling and the second with it. The commands keep flowing meanwhile. On
// failure it returns false with the reason in error.
bool TakeProbe(qvr::bench::TrafficDriver& driver, double window, Probe& p, std::string& error) {
    p.residentMb = static_cast<double>(driver.ResidentBytes()) / (1024.0 * 1024.0);
    std::vector<double> status;
    for (int i = 0; i < 5; ++i) {
        // A negative time is how the driver reports a failed request.
        const double s = driver.StatusSeconds();
        if (s < 0) {
            error = "a status request failed";
            return false;
        }
        status.push_back(s);
    }
    // The median of the five requests, so one slow answer does not set the figure.
    p.statusMs = qvr::bench::Quantile(status, 0.5) * 1e3;
    // The result is dropped on purpose: this empties the driver's samples, so that the Take after
    // the sleep holds only those of the window.
    driver.Take();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    p.sendP99Ms = qvr::bench::Quantile(driver.Take().sendAnswer, 0.99) * 1e3;
    // Polling goes on before the samples are emptied, so the second window has status requests
    // from its beginning.
    driver.PollStatus(kStatusPerSecond);
    driver.Take();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    p.sendP99StatusMs = qvr::bench::Quantile(driver.Take().sendAnswer, 0.99) * 1e3;
    // Polling must end here, or it would load the wait for the top count and the quiet window of
    // the next probe.
    driver.PollStatus(0);
    // Picks up what went wrong in the driver during the windows, which the calls above do not
    // report themselves.
    error = driver.Error();
    return error.empty();
}

// Runs one soak with a fresh driver: probe at the first count, go on to the top count, probe
// again. The growth and the status ratio compare the two probes; the send figures come from the
// late one alone.
void Measure(benchmark::State& state, bool withFile, long long first, long long top,
             double window) {
    std::string ledger;
    if (withFile) {
        char cwd[4096];
        // The full path of the ledger file, or one relative to "." when the working directory
        // cannot be read.
        ledger = std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + kLedgerFile;
    }
    for (auto _ : state) {
        qvr::bench::TrafficDriver driver({kChannels, ledger, 4});
        std::string error;
        Probe early;
        Probe late;
        // The steps depend on each other, and && stops at the first that fails, so error keeps
        // that step's message.
        const bool ok = driver.Start(error) &&
                        driver.AwaitCommands(static_cast<std::uint64_t>(first), error) &&
                        TakeProbe(driver, window, early, error) &&
                        driver.AwaitCommands(static_cast<std::uint64_t>(top), error) &&
                        TakeProbe(driver, window, late, error);
        // Can be above top, because commands are still sent while the last probe is taken. Read
        // before Stop, which comes ahead of the check so that the driver is stopped on failure
        // too.
        const double commands = static_cast<double>(driver.CommandsSoFar());
        driver.Stop();
        if (!ok) {
            std::fprintf(stderr, "%s\n", error.c_str());
            state.SkipWithError("the soak did not run through");
            return;
        }
        state.counters["commands"] = commands;
        state.counters["rss_first_mb"] = early.residentMb;
        state.counters["rss_top_mb"] = late.residentMb;
        state.counters["rss_growth_mb"] = late.residentMb - early.residentMb;
        state.counters["status_first_ms"] = early.statusMs;
        state.counters["status_top_ms"] = late.statusMs;
        // The test avoids a division by zero. A status time of 0.4 ms early and 0.6 ms late gives
        // 1.5.
        state.counters["status_ratio"] = early.statusMs > 0 ? late.statusMs / early.statusMs : 0;
        state.counters["send_p99_ms"] = late.sendP99Ms;
        state.counters["send_p99_status_ms"] = late.sendP99StatusMs;
        state.counters["send_p99_ratio"] =
            late.sendP99Ms > 0 ? late.sendP99StatusMs / late.sendP99Ms : 0;
    }
}

std::vector<RatioSpec> RegisterAll(const BenchOptions& options) {
    const long long first = options.smoke ? 300 : 10000;
    // The second wait must lie beyond the first, hence at least first + 1. A plain --smoke gives
    // 1000, --smoke with a count of 50 gives 301, and a full run with a count of 5000 gives 10001.
    const long long top = std::max(first + 1, options.smoke && !g_topGiven ? 1000 : g_topCommands);
    const double window = options.smoke ? 0.3 : 3.0;
    // Label text only, to be kept in step with first.
    const std::string f = options.smoke ? "300" : "10k";
    const std::string t = std::to_string(top);
    std::vector<RatioSpec> specs;
    for (const bool file : {false, true}) {
        const char* name = file ? kFile : kMemory;
        // The values are captured by copy, as the lambda runs after this function has returned.
        // One iteration is fixed because a single soak is already the whole measurement.
        benchmark::RegisterBenchmark(name,
                                     [file, first, top, window](benchmark::State& s) {
                                         Measure(s, file, first, top, window);
                                     })
            ->Iterations(1)
            ->Repetitions(1)
            ->Unit(benchmark::kSecond);
        const std::string where = file ? ", ledger file" : ", ledger in memory";
        // The ratios were already worked out in Measure, so these lines have no denominator and
        // show the counter itself.
        specs.push_back(CounterRatio("RSS growth, MB, " + f + " to " + t + " commands" + where,
                                     "rss_growth_mb", name, "", Goal::AtMost, 5));
        specs.push_back(CounterRatio("status time, " + t + " / " + f + " commands" + where,
                                     "status_ratio", name, "", Goal::AtMost, 2));
        specs.push_back(CounterRatio("send p99, status 10/s / none, at " + t + where,
                                     "send_p99_ratio", name, "", Goal::AtMost, 2));
        specs.push_back(
            CounterRatio("status time, ms, at " + t + where, "status_top_ms", name, ""));
        specs.push_back(CounterRatio("send p99, ms, at " + t + where, "send_p99_ms", name, ""));
        specs.push_back(CounterRatio("RSS, MB, at " + t + where, "rss_top_mb", name, ""));
    }
    return specs;
}

// Takes --soak_commands=N out of the arguments before the rest go to Google Benchmark.
bool TakeTopCount(int& argc, char** argv) {
    // Starts at 1 to keep the program name. The arguments are moved up in place: {prog,
    // --soak_commands=500, --smoke} becomes {prog, --smoke} with argc 2.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const char* flag = "--soak_commands=";
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) {
            char* end = nullptr;
            g_topCommands = std::strtoll(argv[i] + std::strlen(flag), &end, 10);
            g_topGiven = true;
            // Text after the digits, as in "10k", leaves end short of the terminator. An empty
            // value parses as 0 and fails the second test.
            if (*end != '\0' || g_topCommands <= 0) {
                std::fprintf(stderr, "--soak_commands: expected a positive count\n");
                return false;
            }
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come first, since RunBenchmarkProgram ends with an error on a flag that Google
    // Benchmark does not know.
    if (!TakeTopCount(argc, argv)) {
        return 2;
    }
    return qvr::bench::RunBenchmarkProgram(argc, argv, RegisterAll);
}
