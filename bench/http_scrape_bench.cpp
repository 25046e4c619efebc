// The HTTP endpoint under live traffic: 1,024 direct-mode channels of the real qvrhost, each
// with its RTU played by the bench and commands in a closed loop through the control socket
// (TrafficDriver). Measures a scrape of /metrics (time to the whole answer, p50 and the
// slowest of 20, one every 250 ms) and the commands a second with a scrape every second
// beside those without any.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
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

constexpr int kScrapes = 20;

// Used both to register the run and to name it in the ratios, so the two cannot drift apart.
std::string ScrapeName(int channels) {
    return "http/scrape_metrics/channels:" + std::to_string(channels);
}
std::string TrafficName(int channels, bool scraped) {
    return std::string("http/traffic/") + (scraped ? "scrape_every_second" : "no_scrape") +
           "/channels:" + std::to_string(channels);
}

// On failure the details go to stderr and the run is marked as skipped. SkipWithError does not
// leave the benchmark function, so the caller has to return when this gives false.
bool StartDriver(benchmark::State& state, qvr::bench::TrafficDriver& driver) {
    std::string error;
    if (!driver.Start(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        state.SkipWithError("the traffic did not start");
        return false;
    }
    return true;
}

// One iteration is a whole session: start the traffic, let it warm up, scrape kScrapes times,
// stop. The result is in the counters; the iteration's own time also holds the start, the warm-up
// and the pauses.
void MeasureScrape(benchmark::State& state, int channels, double warmSeconds) {
    for (auto _ : state) {
        qvr::bench::TrafficDriver driver({channels, std::string(), 4, true});
        if (!StartDriver(state, driver)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(warmSeconds));
        std::vector<double> times;
        std::size_t bytes = 0;
        for (int i = 0; i < kScrapes; ++i) {
            const double t = driver.Scrape("/metrics", &bytes);
            // Scrape reports failure as a negative time. One failure drops the whole run, so the
            // quantiles below rest on all 20 scrapes.
            if (t < 0) {
                driver.Stop();
                state.SkipWithError("a scrape failed");
                return;
            }
            times.push_back(t);
            // The pauses alone stretch the 20 scrapes over 5 seconds, so they meet the traffic at
            // different moments.
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        const qvr::bench::TrafficSample s = driver.Take();
        driver.Stop();
        state.counters["scrape_p50_ms"] = qvr::bench::Quantile(times, 0.5) * 1e3;
        // max_element needs a non-empty range; times holds kScrapes values here, as a failed
        // scrape has already returned. The times are in seconds, hence the factor 1e3.
        state.counters["scrape_max_ms"] = *std::max_element(times.begin(), times.end()) * 1e3;
        state.counters["scrape_kib"] = static_cast<double>(bytes) / 1024.0;
        state.counters["cmds_per_s"] = static_cast<double>(s.commands) / s.wallSeconds;
    }
}

// Runs the same traffic with or without a scraping thread beside it, and counts commands only
// between two calls of Take, after the warm-up.
void MeasureTraffic(benchmark::State& state, int channels, bool scraped, double warmSeconds,
                    double seconds) {
    for (auto _ : state) {
        // The endpoint runs in both: only the scrapes differ.
        qvr::bench::TrafficDriver driver({channels, std::string(), 4, true});
        if (!StartDriver(state, driver)) {
            return;
        }
        // Shared with the scraping thread, which holds them and the driver by reference, so it
        // must be joined before any of them goes away.
        std::atomic<bool> done{false};
        std::atomic<int> failed{0};
        std::thread scraper;
        if (scraped) {
            scraper = std::thread([&] {
                while (!done) {
                    if (driver.Scrape("/metrics") < 0) {
                        ++failed;
                    }
                    // The second between scrapes is slept in ten steps of 100 ms, so that the
                    // thread sees done soon and the join below does not wait a full second. The
                    // scrape's own time comes on top of the pause.
                    for (int i = 0; i < 10 && !done; ++i) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(warmSeconds));
        // The result is dropped: this call closes the warm-up, so that the next Take covers the
        // measured seconds only.
        driver.Take();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const qvr::bench::TrafficSample s = driver.Take();
        // Set after the sample is taken, so that waiting for the scraper does not count; the join
        // comes before Stop because the thread still uses the driver.
        done = true;
        if (scraper.joinable()) {
            scraper.join();
        }
        const std::string error = driver.Error();
        driver.Stop();
        // Zero commands must be caught here, as the CPU time below is divided by their number. A
        // failed scrape also voids the run, since the load it stands for was not there.
        if (!error.empty() || s.commands == 0 || failed > 0) {
            std::fprintf(stderr, "%s\n",
                         error.empty() ? "no command, or a scrape failed" : error.c_str());
            state.SkipWithError("the traffic stopped");
            return;
        }
        state.counters["cmds_per_s"] = static_cast<double>(s.commands) / s.wallSeconds;
        // For example, 2 CPU seconds over 100,000 commands make 20 microseconds a command.
        state.counters["cpu_us_per_cmd"] = s.cpuSeconds / static_cast<double>(s.commands) * 1e6;
    }
}

std::vector<RatioSpec> RegisterAll(const BenchOptions& options) {
    const int channels = options.smoke ? 16 : 1024;
    const double warm = options.smoke ? 0.2 : 1.0;
    const double seconds = options.smoke ? 0.5 : 5.0;
    benchmark::RegisterBenchmark(
        ScrapeName(channels).c_str(),
        [channels, warm](benchmark::State& s) { MeasureScrape(s, channels, warm); })
        ->Iterations(1)
        ->Repetitions(options.smoke ? 1 : 3)
        ->Unit(benchmark::kSecond);
    // Registers the unscraped run first, then the scraped one; the last ratio below divides the
    // second by the first. With 9,600 commands a second against 10,000 it is 0.96, which meets the
    // goal of 0.95.
    for (const bool scraped : {false, true}) {
        benchmark::RegisterBenchmark(TrafficName(channels, scraped).c_str(),
                                     [channels, scraped, warm, seconds](benchmark::State& s) {
                                         MeasureTraffic(s, channels, scraped, warm, seconds);
                                     })
            ->Iterations(1)
            ->Repetitions(options.smoke ? 1 : 3)
            ->Unit(benchmark::kSecond);
    }
    const std::string n = std::to_string(channels);
    return {
        CounterRatio("scrape of /metrics p50, ms, " + n + " channels", "scrape_p50_ms",
                     ScrapeName(channels), "", Goal::AtMost, 20.0),
        CounterRatio("slowest of " + std::to_string(kScrapes) + " scrapes, ms, " + n + " channels",
                     "scrape_max_ms", ScrapeName(channels), ""),
        CounterRatio("size of a scrape, KiB, " + n + " channels", "scrape_kib",
                     ScrapeName(channels), ""),
        CounterRatio("commands/s, a scrape every second / none, " + n + " channels", "cmds_per_s",
                     TrafficName(channels, true), TrafficName(channels, false), Goal::AtLeast,
                     0.95),
    };
}

}  // namespace

int main(int argc, char** argv) {
    return qvr::bench::RunBenchmarkProgram(argc, argv, RegisterAll);
}
