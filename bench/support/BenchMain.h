// The shared main of the benchmark programs: registers the program's benchmarks, runs them
// with the console output Google Benchmark gives, and then prints the program's ratios.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qvr::bench {

struct BenchOptions {
    // --smoke: small sizes and few samples only, for a quick check that everything runs.
    bool smoke = false;
};

enum class Goal { None, AtLeast, AtMost };

// One line of the summary: value(numerator) / value(denominator), or value(numerator) alone
// when denominator is empty. A value is a run's real time per iteration in seconds, or one of
// its counters when counter is set. Runs are named as they were registered.
struct RatioSpec {
    std::string label;
    std::string numerator;
    std::string denominator;
    std::string counter;
    Goal goal = Goal::None;
    double target = 0.0;
};

// Real time per iteration of numerator over that of denominator.
inline RatioSpec TimeRatio(std::string label, std::string numerator, std::string denominator,
                           Goal goal = Goal::None, double target = 0.0) {
    return RatioSpec{
        std::move(label), std::move(numerator), std::move(denominator), {}, goal, target};
}

// A counter of numerator over the same counter of denominator; with an empty denominator the
// counter itself.
inline RatioSpec CounterRatio(std::string label, std::string counter, std::string numerator,
                              std::string denominator, Goal goal = Goal::None,
                              double target = 0.0) {
    return RatioSpec{std::move(label),
                     std::move(numerator),
                     std::move(denominator),
                     std::move(counter),
                     goal,
                     target};
}

using RegisterFn = std::function<std::vector<RatioSpec>(const BenchOptions&)>;

// Parses --smoke (and leaves every other argument to Google Benchmark), registers through
// registerAll, runs, prints the summary. Returns non-zero when a benchmark reported an error
// or an argument was not understood.
int RunBenchmarkProgram(int argc, char** argv, const RegisterFn& registerAll);

}  // namespace qvr::bench
