// The receive path: one SingleStep over a burst of 8-byte link frames (4 KiB and 64 KiB),
// all handed to a LINK-like protocol. The cost per byte of the two must stay the same: a
// step that is linear in what it received.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/BenchMain.h"
#include "bench/support/LinkLikeProtocol.h"
#include "bench/support/ReplayPort.h"
#include "host/CommChannel.h"
#include "host/HostStore.h"
#include "plugin/GPRS_SERIALAcq.h"

namespace {

using qvr::bench::BenchOptions;
using qvr::bench::CounterRatio;
using qvr::bench::Goal;
using qvr::bench::LinkLikeProtocol;
using qvr::bench::RatioSpec;
using qvr::bench::TimeRatio;

constexpr int kPort = 1;
constexpr char kChannelType[] = "GPRS_SERIAL";
constexpr char kChannelName[] = "bench";

// 10 01 lo hi 2F payload 10 03, with no 0x10 inside, so each frame is exactly 8 bytes.
ByteBuffer MakeFrames(std::size_t totalBytes) {
    std::mt19937 random(3);
    auto nonDle = [&random] {
        auto b = static_cast<std::uint8_t>(random());
        return b == 0x10 ? std::uint8_t{0x11} : b;
    };
    ByteBuffer bytes;
    bytes.reserve(totalBytes);
    while (bytes.size() + 8 <= totalBytes) {
        const std::uint8_t frame[8] = {0x10, 0x01, nonDle(), nonDle(), 0x2F, nonDle(), 0x10, 0x03};
        bytes.insert(bytes.end(), frame, frame + 8);
    }
    return bytes;
}

void SetUpHost() {
    HostStore& store = HostStore::Instance();
    CCommChannel record;
    record.m_strName = kChannelName;
    record.m_strType = kChannelType;
    record.m_nPort = kPort;
    store.PutChannel(record);
    store.SetChannelProtocols(kChannelName, {qvr::bench::kLinkLikeProtocolName});
    LinkLikeProtocol::Register();
}

std::string Run(std::size_t size) {
    return "receive/step/" + std::to_string(size);
}

void RegisterStep(std::size_t size) {
    benchmark::RegisterBenchmark(Run(size).c_str(), [size](benchmark::State& state) {
        const ByteBuffer burst = MakeFrames(size);
        const std::uint64_t framesPerStep = burst.size() / 8;
        CGPRS_SERIALAcq channel;
        channel.m_nPort = kPort;
        channel.m_strType = kChannelType;
        auto port = std::make_unique<qvr::bench::ReplayPort>();
        qvr::bench::ReplayPort* replay = port.get();
        channel.AttachPort(std::move(port));

        const std::uint64_t before = LinkLikeProtocol::FramesHandled();
        for (auto _ : state) {
            replay->SetNextRead(&burst);
            channel.SingleStep();
        }
        const std::uint64_t handled = LinkLikeProtocol::FramesHandled() - before;
        if (handled != framesPerStep * static_cast<std::uint64_t>(state.iterations()) ||
            channel.m_RecvBuf.GetSize() != 0) {
            state.SkipWithError("the step did not take every frame of the burst");
            return;
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * burst.size()));
        state.counters["s_per_byte"] = benchmark::Counter(
            static_cast<double>(burst.size()),
            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    });
}

// A step with nothing received: what every idle tick of a channel costs in the plug-in and
// the host's lookups, without the system calls of a real port.
void RegisterIdleStep() {
    benchmark::RegisterBenchmark("receive/idle-step", [](benchmark::State& state) {
        CGPRS_SERIALAcq channel;
        channel.m_nPort = kPort;
        channel.m_strType = kChannelType;
        channel.AttachPort(std::make_unique<qvr::bench::ReplayPort>());
        for (auto _ : state) {
            channel.SingleStep();
        }
        if (channel.m_hComm == -1) {
            state.SkipWithError("the port did not open");
        }
    });
}

std::vector<RatioSpec> RegisterAll(const BenchOptions& options) {
    SetUpHost();
    RegisterIdleStep();
    // The two sizes are cheap enough for a smoke run as well.
    (void)options;
    RegisterStep(4096);
    RegisterStep(65536);
    return {CounterRatio("per-byte cost, 64 KiB step / 4 KiB step", "s_per_byte", Run(65536),
                         Run(4096), Goal::AtMost, 1.5),
            TimeRatio("idle step, s", "receive/idle-step", "")};
}

}  // namespace

int main(int argc, char** argv) {
    return qvr::bench::RunBenchmarkProgram(argc, argv, RegisterAll);
}
