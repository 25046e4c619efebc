/*
 * Runs a benchmark program from its arguments to its exit code and prints a summary of ratios
 * after the normal output. The program's own flag is taken out first, then the benchmarks are
 * registered and run through a reporter that passes everything on to the library's display and
 * keeps the finished runs by name. The summary looks up each ratio's numerator and denominator in
 * those kept runs, so the names in a RatioSpec must match the registered ones exactly. A failed
 * run makes the exit code non-zero; a missed goal is only printed.
 */
#include "bench/support/BenchMain.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>

namespace qvr::bench {
namespace {

// The output Google Benchmark's flags ask for (--benchmark_format, --benchmark_color, ...),
// given by the reporter it would make itself, plus every finished run kept by name for the
// summary.
class CollectingReporter : public benchmark::BenchmarkReporter {
public:
    // Takes over the display's streams, so that whatever is written through this reporter ends up
    // in the same place as the table.
    explicit CollectingReporter(benchmark::BenchmarkReporter* display) : m_display(display) {
        SetOutputStream(&display->GetOutputStream());
        SetErrorStream(&display->GetErrorStream());
    }

    bool ReportContext(const Context& context) override {
        return m_display->ReportContext(context);
    }
    void Finalize() override { m_display->Finalize(); }

    // The console format leaves room for the summary after the table; a machine format
    // (JSON, CSV) must stay whole, so the summary goes to stderr then.
    bool IsConsole() const {
        return dynamic_cast<benchmark::ConsoleReporter*>(m_display) != nullptr;
    }

    // Sorts the runs into those the summary needs and then passes the whole batch on, so that the
    // display still shows aggregates and failed runs that are not kept here.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With --benchmark_report_aggregates_only only the aggregates come: keep the median.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
                !run.error_occurred) {
                m_medians[run.run_name.function_name] = run;
                continue;
            }
            // What is left of the aggregates, such as mean and standard deviation, must not mix
            // with the single runs, or the median in ValueOf would be taken over both.
            if (run.run_type != Run::RT_Iteration) {
                continue;
            }
            // A failed run leaves no value behind. A ratio that has no other run to draw on then
            // prints as n/a, and the program exits with 1.
            if (run.error_occurred) {
                m_failed = true;
                continue;
            }
            m_runs[run.run_name.function_name].push_back(run);
        }
        m_display->ReportRuns(runs);
    }

    bool Failed() const { return m_failed; }

    // The median over repetitions; false when the run is missing (filtered out) or lacks
    // the counter.
    bool ValueOf(const std::string& name, const std::string& counter, double& value) const {
        auto found = m_runs.find(name);
        // No single runs under this name: either only aggregates were reported, and the kept
        // median serves, or the run was filtered out.
        if (found == m_runs.end()) {
            return MedianOf(name, counter, value);
        }
        std::vector<double> values;
        for (const Run& run : found->second) {
            if (counter.empty()) {
                if (run.iterations <= 0) {
                    continue;
                }
                // The accumulated time covers all iterations of the run, so 3 s over 1000
                // iterations is kept as 0.003 s.
                values.push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
                continue;
            }
            auto c = run.counters.find(counter);
            if (c != run.counters.end()) {
                values.push_back(c->second.value);
            }
        }
        if (values.empty()) {
            return false;
        }
        std::sort(values.begin(), values.end());
        // With an even number of values this is the upper of the middle two: of 1, 2, 3 and 4 it
        // takes index 2, the value 3.
        value = values[values.size() / 2];
        return true;
    }

private:
    // The fallback of ValueOf, with the same rule: an empty counter asks for the time per
    // iteration, otherwise the named counter must be present.
    bool MedianOf(const std::string& name, const std::string& counter, double& value) const {
        auto found = m_medians.find(name);
        if (found == m_medians.end()) {
            return false;
        }
        const Run& run = found->second;
        if (counter.empty()) {
            if (run.iterations <= 0) {
                return false;
            }
            value = run.real_accumulated_time / static_cast<double>(run.iterations);
            return true;
        }
        auto c = run.counters.find(counter);
        if (c == run.counters.end()) {
            return false;
        }
        value = c->second.value;
        return true;
    }

    benchmark::BenchmarkReporter* m_display;  // the library's
    std::map<std::string, std::vector<Run>> m_runs;
    std::map<std::string, Run> m_medians;
    bool m_failed = false;
};

// Returns either a literal or the caller's buffer, so the buffer must last as long as the result
// is used. A value equal to the target meets the goal in both directions.
const char* DescribeGoal(const RatioSpec& spec, double value, char* buffer, std::size_t size) {
    if (spec.goal == Goal::None) {
        return "";
    }
    bool met = spec.goal == Goal::AtLeast ? value >= spec.target : value <= spec.target;
    std::snprintf(buffer, size, "  (goal %s %g: %s)",
                  spec.goal == Goal::AtLeast ? ">=" : "<=", spec.target, met ? "met" : "NOT MET");
    return buffer;
}

// The three load averages of /proc/loadavg as they stand, or "unknown".
std::string LoadAverages() {
    std::string text = "unknown";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        double one = 0, five = 0, fifteen = 0;
        if (std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) == 3) {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%.2f %.2f %.2f", one, five, fifteen);
            text = buffer;
        }
        std::fclose(f);
    }
    return text;
}

// When and on what the figures were taken, so that they can be compared with others.
std::string MachineLine(const std::string& loadAtStart) {
    // Keeps the word "unknown" if the time cannot be converted.
    char date[32] = "unknown";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (gmtime_r(&now, &utc) != nullptr) {
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", &utc);
    }
    return std::string(date) + ", " + std::to_string(std::thread::hardware_concurrency()) +
           " cores, load average (1/5/15 min) " + loadAtStart + " at start, " + LoadAverages() +
           " at end";
}

void PrintSummary(const CollectingReporter& reporter, const std::vector<RatioSpec>& specs,
                  const std::string& loadAtStart) {
    // The choice follows the display's format, so that redirected JSON or CSV can still be parsed.
    std::FILE* out = reporter.IsConsole() ? stdout : stderr;
    if (specs.empty()) {
        return;
    }
    std::fprintf(out, "\n---- summary ----\n");
    std::fprintf(out, "%s\n", MachineLine(loadAtStart).c_str());
    for (const RatioSpec& spec : specs) {
        // bottom starts at 1 so that a spec without a denominator prints its numerator unchanged.
        double top = 0, bottom = 1;
        bool have =
            reporter.ValueOf(spec.numerator, spec.counter, top) &&
            (spec.denominator.empty() || reporter.ValueOf(spec.denominator, spec.counter, bottom));
        // A denominator of 0 is treated like a run that is missing, as no ratio can be formed.
        if (!have || bottom == 0) {
            std::fprintf(out, "%-60s n/a (not run)\n", spec.label.c_str());
            continue;
        }
        double value = top / bottom;
        char goal[64];
        std::fprintf(out, "%-60s %10.4g%s\n", spec.label.c_str(), value,
                     DescribeGoal(spec, value, goal, sizeof goal));
    }
    std::fflush(out);
}

// Moves the remaining arguments up over --smoke and closes the array with a null pointer again, as
// main's argv has one at argv[argc].
BenchOptions TakeOwnOptions(int& argc, char** argv) {
    BenchOptions options;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            options.smoke = true;
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return options;
}

}  // namespace

// The order matters: --smoke must be gone before Google Benchmark checks for unknown arguments,
// and the benchmarks must be registered before they are run. An argument that is not understood
// returns 2 before anything is registered.
int RunBenchmarkProgram(int argc, char** argv, const RegisterFn& registerAll) {
    BenchOptions options = TakeOwnOptions(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    std::vector<RatioSpec> specs = registerAll(options);
    CollectingReporter reporter(benchmark::CreateDefaultDisplayReporter());
    // Read before the runs, because the benchmarks raise the load themselves and the figure is
    // meant to show what else was running.
    const std::string loadAtStart = LoadAverages();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintSummary(reporter, specs, loadAtStart);
    benchmark::Shutdown();
    return reporter.Failed() ? 1 : 0;
}

}  // namespace qvr::bench
