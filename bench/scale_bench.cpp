// Scale and idle cost: 1, 64, 256 and 1024 channels, each on its own pseudo-terminal and
// thread, run by the host's poll-driven loop with the runner's idle wait (until input or a
// wake). Measured per configuration: the CPU time of the idle
// channels, the reply latency with one reply a second per channel (evenly spread), and the
// resident memory each channel adds.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchMain.h"
#include "bench/support/LinkLikeProtocol.h"
#include "bench/support/PtyChannel.h"
#include "bench/support/ReplyLatency.h"
#include "host/AcqThread.h"

namespace {

using qvr::bench::BenchOptions;
using qvr::bench::CounterRatio;
using qvr::bench::Goal;
using qvr::bench::LoopKind;
using qvr::bench::MonotonicNs;
using qvr::bench::PtyChannel;
using qvr::bench::RatioSpec;

// Also the size of g_latency and the number of channel records that RegisterAll puts, so a
// configuration with more channels needs this raised first.
constexpr int kMaxChannels = 1024;
constexpr int kTickMs = 100;  // the runner's default
// The runner's wait of an idle channel: until input or a wake.
constexpr int kIdleWaitMs = CQVRAcqThread::kWaitUntilWoken;
const std::uint8_t kReply[8] = {0x10, 0x01, 0x34, 0x12, 0x2F, 0x55, 0x10, 0x03};

// Shared by the sending side (MarkSent) and the protocol callback (MarkHandled). Both name a
// channel by its port, which counts from 1, while the channel vectors count from 0.
qvr::bench::ReplyLatency g_latency(kMaxChannels);

struct Windows {
    double idleSecs;
    int replySecs;
};

// CPU time of the whole process, all threads together. Only the difference of two readings is
// used, so what the process spent before the window does not matter.
double ProcessCpuSecs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The second number in statm is the count of resident pages, which the page size turns into bytes.
// When the file cannot be opened or parsed the result is 0.
double ResidentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// A channel drops what arrives before its port is open: offer replies until each channel
// has handled one.
bool WarmUp(std::vector<std::unique_ptr<PtyChannel>>& channels) {
    // A hundred rounds with 50 ms between them give the channels at least 5 seconds to open their
    // ports before the warm-up is called a failure.
    for (int round = 0; round < 100; ++round) {
        bool all = true;
        for (std::size_t i = 0; i < channels.size(); ++i) {
            const int port = static_cast<int>(i) + 1;
            // A channel that has handled a reply gets no further ones, so the later rounds write
            // only to the channels that still drop them.
            if (g_latency.Handled(port) > 0) {
                continue;
            }
            all = false;
            channels[i]->WriteFromRtu(kReply, sizeof kReply);
        }
        // Reached with all still true only when the round wrote nothing, that is, when each
        // channel had already handled a reply as the round began.
        if (all) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// One reply a second to every channel, channel k at k/n of each second.
void SendReplies(std::vector<std::unique_ptr<PtyChannel>>& channels, int seconds) {
    // The due times are all counted from this one start, so a late wake-up delays its own reply
    // but does not push back the ones after it. With 4 channels, channel index 2 in second 1 is
    // due 1 + 2/4 = 1.5 s after the start.
    const auto start = std::chrono::steady_clock::now();
    const auto n = static_cast<double>(channels.size());
    for (int s = 0; s < seconds; ++s) {
        for (std::size_t k = 0; k < channels.size(); ++k) {
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(s + static_cast<double>(k) / n)));
            // Marked before the write, because the channel's own thread can handle the reply
            // before WriteFromRtu returns here.
            g_latency.MarkSent(static_cast<int>(k) + 1);
            channels[k]->WriteFromRtu(kReply, sizeof kReply);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last replies
}

// One configuration from start to end: open and warm up the channels, measure memory, let them
// idle for the CPU figure, then send the paced replies for the latency. Memory and idle CPU are
// taken before recording begins, so that the paced traffic is in neither.
void MeasureScale(benchmark::State& state, int count, Windows windows) {
    for (auto _ : state) {
        // g_latency outlives the configurations. What an earlier one left has to go before WarmUp
        // asks which ports have handled a reply.
        g_latency.Clear();
        const double rssBefore = ResidentBytes();
        std::vector<std::unique_ptr<PtyChannel>> channels;
        for (int port = 1; port <= count; ++port) {
            // Ports run from 1 in the order of the vector. WarmUp and SendReplies rely on this
            // when they take index + 1 as the port.
            channels.push_back(std::make_unique<PtyChannel>(port, kTickMs));
            if (!channels.back()->Ok()) {
                state.SkipWithError(channels.back()->Error().c_str());
                return;
            }
            channels.back()->SetIdleWaitMs(kIdleWaitMs);
            channels.back()->Start(LoopKind::PollDriven);
        }
        if (!WarmUp(channels)) {
            state.SkipWithError("a channel never handled a reply");
            return;
        }
        // Without this pause, replies still on their way would be handled inside the idle window
        // and count as idle CPU time.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // late warm-up replies
        // Read after the warm-up, so the figure includes the memory the channels first touch when
        // they open and handle a reply.
        const double rssPerChannel = (ResidentBytes() - rssBefore) / count;

        const double cpuBefore = ProcessCpuSecs();
        const std::int64_t idleStart = MonotonicNs();
        std::this_thread::sleep_for(std::chrono::duration<double>(windows.idleSecs));
        // The time that really passed, not the time asked for: a sleep may overrun, and the CPU
        // share has to be taken over the same span.
        const double idleWall = static_cast<double>(MonotonicNs() - idleStart) * 1e-9;
        const double idleCpu = ProcessCpuSecs() - cpuBefore;

        g_latency.SetRecording(true);
        SendReplies(channels, windows.replySecs);
        g_latency.SetRecording(false);
        for (auto& channel : channels) {
            channel->Stop();
        }
        state.SetIterationTime(idleWall + windows.replySecs);

        const std::vector<double> samples = g_latency.Samples();
        // One sample per reply is expected: 64 channels over 20 seconds make 1280. With fewer, the
        // quantiles would leave out just the replies that never came, so the run is reported as an
        // error.
        const double expected = static_cast<double>(count) * windows.replySecs;
        if (static_cast<double>(samples.size()) < expected) {
            state.SkipWithError("replies were lost");
            return;
        }
        // For example, 0.05 s of CPU time over 10 s of idling is 0.5 % of one core. Spread over
        // 1024 channels, the next counter gives about 4.9 us per channel and second.
        state.counters["idle_cpu_pct_core"] = 100.0 * idleCpu / idleWall;
        state.counters["idle_cpu_us_per_ch_s"] = 1e6 * idleCpu / (idleWall * count);
        state.counters["rss_KiB_per_ch"] = rssPerChannel / 1024.0;
        state.counters["reply_p50_ms"] = qvr::bench::Quantile(samples, 0.50) * 1e3;
        state.counters["reply_p99_ms"] = qvr::bench::Quantile(samples, 0.99) * 1e3;
        state.counters["samples"] = static_cast<double>(samples.size());
    }
}

std::string Run(int count) {
    return "scale/channels/" + std::to_string(count);
}

std::vector<RatioSpec> RegisterAll(const BenchOptions& options) {
    qvr::bench::LinkLikeProtocol::Register([](const CExByteArray&, CQVRAcqThread& channel) {
        g_latency.MarkHandled(channel.m_nPort);
    });
    // The records for all ports are put once, before a benchmark runs, and the configurations
    // share them.
    for (int port = 1; port <= kMaxChannels; ++port) {
        qvr::bench::PutPtyChannelRecord(port);
    }
    const std::vector<int> counts =
        options.smoke ? std::vector<int>{1, 4} : std::vector<int>{1, 64, 256, kMaxChannels};
    const Windows windows = options.smoke ? Windows{0.5, 2} : Windows{10.0, 20};
    // The lambda holds count and windows by value, since it runs only after RegisterAll has
    // returned.
    for (int count : counts) {
        benchmark::RegisterBenchmark(
            Run(count).c_str(),
            [count, windows](benchmark::State& state) { MeasureScale(state, count, windows); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    }
    // The summary compares the last count with a single channel, so the list must begin with 1 and
    // end with its largest count.
    const int most = counts.back();
    const std::string top = Run(most);
    return {
        CounterRatio("reply p99, " + std::to_string(most) + " channels / 1 channel", "reply_p99_ms",
                     top, Run(1), Goal::AtMost, 2.0),
        CounterRatio("idle CPU, " + std::to_string(most) + " channels, % of one core",
                     "idle_cpu_pct_core", top, "", Goal::AtMost, 0.5),
        CounterRatio("idle CPU per channel-second, us, " + std::to_string(most) + " channels",
                     "idle_cpu_us_per_ch_s", top, ""),
        CounterRatio("resident memory per channel, KiB, " + std::to_string(most) + " channels",
                     "rss_KiB_per_ch", top, ""),
        CounterRatio("reply p99, ms, 1 channel", "reply_p99_ms", Run(1), ""),
        CounterRatio("reply p99, ms, " + std::to_string(most) + " channels", "reply_p99_ms", top,
                     ""),
    };
}

}  // namespace

int main(int argc, char** argv) {
    return qvr::bench::RunBenchmarkProgram(argc, argv, RegisterAll);
}
