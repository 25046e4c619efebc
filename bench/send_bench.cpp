// The direct send pass over 1 000, 10 000 and 100 000 pending commands, one in a hundred due
// (and sent), the rest due tomorrow. The cost per command must stay the same across sizes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/BenchMain.h"
#include "bench/support/FixedClock.h"
#include "bench/support/LinkLikeProtocol.h"
#include "bench/support/ReplayPort.h"
#include "host/CommChannel.h"
#include "host/Command.h"
#include "host/HostStore.h"
#include "host/RtuRecords.h"
#include "plugin/GPRS_SERIALAcq.h"

namespace {

using qvr::bench::BenchOptions;
using qvr::bench::CounterRatio;
using qvr::bench::Goal;
using qvr::bench::RatioSpec;

constexpr int kPort = 1;
constexpr char kChannelType[] = "GPRS_SERIAL";
constexpr char kChannelName[] = "bench";
constexpr int kRtuCount = 100;
constexpr int kDueEvery = 100;  // one command in a hundred is due
// A whole number of days in seconds. The commands' due times, the RTUs' last contact and the fixed
// clock are all set from this one value.
const DateTime kNow = DateTime::FromSeconds(45000LL * 86400);

// Puts the channel record and the RTUs into the process-wide store, and registers the protocol
// that the commands name. The record's port and type are the ones RegisterPass gives its channel
// object.
void SetUpHost() {
    HostStore& store = HostStore::Instance();
    CCommChannel record;
    record.m_strName = kChannelName;
    record.m_strType = kChannelType;
    record.m_nPort = kPort;
    store.PutChannel(record);
    for (int id = 1; id <= kRtuCount; ++id) {
        CRTUDef def;
        def.m_nRTUID = id;
        // The addresses run from 0x101 to 0x164, one for each RTU.
        def.m_nAddress = 0x100 + id;
        store.PutRTU(def);
    }
    qvr::bench::LinkLikeProtocol::Register();
}

// The pending list of a channel; the commands are owned here.
struct PendingList {
    // Holding the commands through pointers keeps their addresses fixed while this vector grows.
    // The due list and the channel's list both point at them.
    std::vector<std::unique_ptr<CQVRCommand>> commands;
    std::vector<CQVRCommand*> due;
};

PendingList MakeCommands(CGPRS_SERIALAcq& channel, int count) {
    PendingList list;
    const std::uint8_t payload[2] = {0x34, 0x12};
    for (int i = 0; i < count; ++i) {
        auto command = std::make_unique<CQVRCommand>();
        // Command 250 goes to RTU 51. As kDueEvery equals kRtuCount, the due commands (0, 100, 200
        // and so on) all fall on RTU 1; changing either constant changes that spread.
        command->m_nRTUID = 1 + i % kRtuCount;
        command->m_strProtocol = qvr::bench::kLinkLikeProtocolName;
        command->m_strPhoneNo = "13900000" + std::to_string(command->m_nRTUID);
        command->m_Payload.Add(payload, 2);
        // Due tomorrow for the whole list. RearmDue then pulls the chosen ones back to kNow before
        // each pass.
        command->m_tmDue = kNow + TimeSpan(1, 0, 0, 0);
        if (i % kDueEvery == 0) {
            list.due.push_back(command.get());
        }
        // Hands over the bare pointer, which must be taken before the move below empties command.
        channel.m_arrCommand.Add(command.get());
        list.commands.push_back(std::move(command));
    }
    return list;
}

// Makes the due commands due again and their RTUs in contact and idle, as before the first
// pass. Linear in the due commands, so it is left inside the timing.
void RearmDue(const PendingList& list) {
    for (CQVRCommand* command : list.due) {
        // A pass that sent a command has moved it on. Without this reset a second iteration would
        // find nothing due, and the write count at the end would not add up.
        command->m_nState = 0;
        command->m_tmDue = kNow;
        CRTUState* state = CRTUState::GetRTUState(command->m_nRTUID);
        state->m_tmLastContact = kNow;
        state->m_bAwake = false;
        state->m_bBusy = false;
    }
}

std::string Run(int count) {
    return "send/direct/" + std::to_string(count);
}

void RegisterPass(int count) {
    // Google Benchmark may call this lambda several times while it looks for an iteration count.
    // Each call builds its own channel, port and commands, outside the timed loop.
    benchmark::RegisterBenchmark(Run(count).c_str(), [count](benchmark::State& state) {
        qvr::bench::FixedClock clock(kNow);
        CGPRS_SERIALAcq channel;
        channel.m_nPort = kPort;
        channel.m_strType = kChannelType;
        auto port = std::make_unique<qvr::bench::ReplayPort>();
        // Ownership of the port goes to the channel below; this pointer stays for the write count
        // and is good only while the channel holds the port.
        qvr::bench::ReplayPort* replay = port.get();
        channel.AttachPort(std::move(port));
        channel.ReOpenComm();
        const PendingList list = MakeCommands(channel, count);

        for (auto _ : state) {
            RearmDue(list);
            channel.SendCommandsDirect();
        }
        // One write is expected per due command and pass: 1000 commands have 10 due, so 50
        // iterations must make 500 writes.
        const std::size_t expected = list.due.size() * static_cast<std::size_t>(state.iterations());
        // The list is destroyed before the channel, being declared after it. Emptying the
        // channel's array first keeps it from holding pointers to deleted commands.
        channel.m_arrCommand.RemoveAll();
        if (replay->WriteCount() != expected) {
            state.SkipWithError("the pass did not send exactly the due commands");
            return;
        }
        // The two flags together give elapsed time / (count * iterations), in seconds. A pass of 2
        // ms over 1000 commands comes out as 2 us per command.
        state.counters["s_per_cmd"] = benchmark::Counter(
            count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    });
}

std::vector<RatioSpec> RegisterAll(const BenchOptions& options) {
    SetUpHost();
    const std::vector<int> counts =
        options.smoke ? std::vector<int>{1000, 10000} : std::vector<int>{1000, 10000, 100000};
    for (int count : counts) {
        RegisterPass(count);
    }
    std::vector<RatioSpec> ratios;
    for (int count : counts) {
        // The smallest size is the base of the ratios and gets no line of its own.
        if (count == 1000) {
            continue;
        }
        ratios.push_back(CounterRatio("per-command cost, " + std::to_string(count) + " / 1000",
                                      "s_per_cmd", Run(count), Run(1000), Goal::AtMost, 1.3));
    }
    return ratios;
}

}  // namespace

int main(int argc, char** argv) {
    return qvr::bench::RunBenchmarkProgram(argc, argv, RegisterAll);
}
