// Reply latency: from an RTU's reply written on a pseudo-terminal to the protocol's
// ProcessFrame, with the host's poll-driven channel loop against a loop that only looks every
// tick. Replies come at a random phase of the tick, one at a time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchMain.h"
#include "bench/support/LinkLikeProtocol.h"
#include "bench/support/PtyChannel.h"
#include "bench/support/ReplyLatency.h"

namespace {

using qvr::bench::BenchOptions;
using qvr::bench::CounterRatio;
using qvr::bench::Goal;
using qvr::bench::LoopKind;
using qvr::bench::MonotonicNs;
using qvr::bench::PtyChannel;
using qvr::bench::RatioSpec;

// The one port number shared by the recorder, the channel and the channel's record; marks made
// under another number would not be seen by the waits here.
constexpr int kPort = 1;
const std::uint8_t kReply[8] = {0x10, 0x01, 0x34, 0x12, 0x2F, 0x55, 0x10, 0x03};

// Global because the protocol's handler, a lambda without captures, has to reach it. The handler
// marks replies in it while the benchmark polls its count.
qvr::bench::ReplyLatency g_latency(kPort);

// Waits until the channel has handled more than count replies; false after timeoutMs.
bool AwaitHandled(std::uint64_t count, int timeoutMs) {
    // The product is taken in 64 bits: 3000 ms is already 3,000,000,000 ns, more than an int
    // holds.
    const std::int64_t deadline = MonotonicNs() + std::int64_t{timeoutMs} * 1000000;
    // The caller must read count before it writes the reply. Read afterwards, it could already
    // include that reply, and the wait would run into its timeout.
    while (g_latency.Handled(kPort) <= count) {
        if (MonotonicNs() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// Until its port is open the channel drops what arrives: offer a reply until one is handled.
bool WarmUp(PtyChannel& channel) {
    // At most 100 offers of 50 ms each, so a channel that never answers is given up after about 5
    // seconds.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::uint64_t before = g_latency.Handled(kPort);
        channel.WriteFromRtu(kReply, sizeof kReply);
        if (AwaitHandled(before, 50)) {
            return true;
        }
    }
    return false;
}

// Sends one reply at a time and waits for it to be handled before the next. The counters come from
// the marks in g_latency; the iteration time also includes up to one polling step of AwaitHandled.
void MeasureReplies(benchmark::State& state, LoopKind kind, int tickMs) {
    PtyChannel channel(kPort, tickMs);
    if (!channel.Ok()) {
        state.SkipWithError(channel.Error().c_str());
        return;
    }
    g_latency.Clear();
    channel.Start(kind);
    if (!WarmUp(channel)) {
        state.SkipWithError("the channel never handled a reply");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * tickMs));  // late warm-up replies
    // Switched on only now, so that the warm-up replies stay out of the samples.
    g_latency.SetRecording(true);
    std::mt19937 random(1);
    // Spreads the sends over one whole tick, 0 to 100,000 microseconds at 100 ms. The fixed seed
    // gives both loops the same sequence of phases.
    std::uniform_int_distribution<int> phaseUs(0, tickMs * 1000);
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(phaseUs(random)));
        const std::uint64_t before = g_latency.Handled(kPort);
        const std::int64_t sent = MonotonicNs();
        // Marked before the write, because the channel may handle the reply before WriteFromRtu
        // returns.
        g_latency.MarkSent(kPort);
        channel.WriteFromRtu(kReply, sizeof kReply);
        if (!AwaitHandled(before, 10 * tickMs + 1000)) {
            // Leaves the loop and not the function, so that recording is still switched off and
            // the channel stopped.
            state.SkipWithError("a reply was not handled");
            break;
        }
        state.SetIterationTime(static_cast<double>(MonotonicNs() - sent) * 1e-9);
    }
    g_latency.SetRecording(false);
    channel.Stop();
    // Read after Stop, when the channel adds no more marks.
    const std::vector<double> samples = g_latency.Samples();
    state.counters["p50_ms"] = qvr::bench::Quantile(samples, 0.50) * 1e3;
    state.counters["p99_ms"] = qvr::bench::Quantile(samples, 0.99) * 1e3;
    state.counters["max_ms"] = qvr::bench::Quantile(samples, 1.0) * 1e3;
    state.counters["samples"] = static_cast<double>(samples.size());
}

std::string Run(const char* loop, int tickMs) {
    return std::string("latency/") + loop + "/tick" + std::to_string(tickMs) + "ms";
}

std::vector<RatioSpec> RegisterAll(const BenchOptions& options) {
    // Installed before any run starts; the handler passes on the port of the channel that got the
    // frame, which is how MarkHandled meets its MarkSent.
    qvr::bench::LinkLikeProtocol::Register([](const CExByteArray&, CQVRAcqThread& channel) {
        g_latency.MarkHandled(channel.m_nPort);
    });
    qvr::bench::PutPtyChannelRecord(kPort);
    const int tickMs = options.smoke ? 20 : 100;  // the runner's default tick is 100 ms
    // With 300 samples about three lie above the p99, so a single outlier does not decide it.
    const int samples = options.smoke ? 10 : 300;
    for (auto [name, kind] : {std::pair{"poll-driven", LoopKind::PollDriven},
                              std::pair{"fixed-tick", LoopKind::FixedTick}}) {
        // A plain copy, because C++17 does not let a lambda capture a structured binding.
        const LoopKind loop = kind;
        benchmark::RegisterBenchmark(
            Run(name, tickMs).c_str(),
            [loop, tickMs](benchmark::State& state) { MeasureReplies(state, loop, tickMs); })
            ->Iterations(samples)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    const std::string poll = Run("poll-driven", tickMs);
    const std::string fixed = Run("fixed-tick", tickMs);
    return {CounterRatio("reply p99, fixed tick / poll-driven", "p99_ms", fixed, poll,
                         Goal::AtLeast, 20.0),
            CounterRatio("reply p50, fixed tick / poll-driven", "p50_ms", fixed, poll),
            CounterRatio("reply p99 poll-driven, ms", "p99_ms", poll, ""),
            CounterRatio("reply p99 fixed tick, ms", "p99_ms", fixed, "")};
}

}  // namespace

int main(int argc, char** argv) {
    return qvr::bench::RunBenchmarkProgram(argc, argv, RegisterAll);
}
