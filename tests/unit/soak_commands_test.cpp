// Fault soak: thousands of commands over hundreds of RTUs, through real channels in both
// modes and the host's care of commands, with a port that fails writes at random, a relay
// that answers -1, 0 or 1 at random, and RTUs that answer or stay silent. On the fake clock,
// seeded, so every run is the same.
//
// At the end every command has exactly one final outcome in the ledger and none is pending;
// what the ledger says agrees with what went over the line, and no command frame was written
// twice without a failure or a moved due time in between.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "channels/ChannelCommands.h"
#include "channels/ChannelStatus.h"
#include "config/RunnerConfig.h"
#include "host/CommChannel.h"
#include "host/HostSeams.h"
#include "host/HostStore.h"
#include "host/Protocol.h"
#include "host/RtuRecords.h"
#include "ledger/CommandLedger.h"
#include "link/ByteDoubling.h"
#include "plugin/GPRS_SERIALAcq.h"
#include "tests/support/FakeClock.h"
#include "tests/support/MemoryPort.h"
#include "tests/support/StoreReset.h"

using namespace qvr::runner;

namespace {

constexpr char kProtocol[] = "SOAK";
constexpr int kRtusPerChannel = 100;
constexpr int kCommandsPerChannel = 1500;
constexpr int kEntrySpreadSecs = 3000;  // commands enter within this long after the start
constexpr int kReplyTimeoutSecs = 30;
constexpr int kStepLimit = 20000;  // one step a second; far beyond what the soak needs
constexpr std::size_t kPhoneLength = 5;

// Kind-6 commands carry their ledger id as the parameter; PrepareCommand makes the payload of
// it (4 bytes, low first), or leaves the payload empty for a negative parameter.
ByteBuffer PayloadOf(int id) {
    const auto v = static_cast<std::uint32_t>(id);
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

class SoakProtocol : public CProtocol {
public:
    explicit SoakProtocol(CRTUDef* def) : CProtocol(def) {}
    Text PrepareCommand(CExByteArray* payload, int param) override {
        payload->RemoveAll();
        if (param > 0) {
            const ByteBuffer bytes = PayloadOf(param);
            payload->Add(bytes.data(), static_cast<int>(bytes.size()));
        }
        return "prepared";
    }
    Text DescribeCommand(CExByteArray*) override { return "described"; }
};

CProtocol* MakeSoakProtocol(CRTUDef* def) {
    return new SoakProtocol(def);
}

class RandomRelay : public IRelay {
public:
    explicit RandomRelay(std::mt19937& rng) : m_rng(rng) {}
    int AddRelayString(const CQVRAcqThread&, int, const Text&) override {
        const unsigned roll = m_rng() % 20;
        return roll == 0 ? -1 : (roll < 13 ? 0 : 1);
    }

private:
    std::mt19937& m_rng;
};

// One write of a command frame as the line saw it.
struct FrameWrite {
    bool ok = false;
    DateTime at;
    DateTime dueAtWrite;
};

struct ChannelPlan {
    const char* name;
    int port;
    bool dial;
    int cmdIntervalMins;
};

// A channel with its port, its host care and what went over its line.
struct SoakChannel {
    SoakChannel(const ChannelPlan& p, int firstRtu, CommandLedger& ledger, std::mt19937& rng)
        : plan(p),
          firstRtu(firstRtu),
          port(AttachMemoryPort(channel)),
          relay(rng),
          care(channel, ledger, status, kReplyTimeoutSecs) {
        CCommChannel record;
        record.m_strName = plan.name;
        record.m_strType = "GPRS_SERIAL";
        record.m_nPort = plan.port;
        record.m_nCmdInterval = plan.cmdIntervalMins;
        record.m_strDialSet = plan.dial ? "DIALPORT:9,DIALTYPE:PSTN" : "";
        HostStore::Instance().PutChannel(record);
        HostStore::Instance().SetChannelProtocols(plan.name, {});
        channel.m_nPort = plan.port;
        channel.m_strType = "GPRS_SERIAL";
        channel.SetReopenIntervalMs(0);
        channel.SetRelay(&relay);
        channel.SetFailedCommandSink(&care);
        channel.Initialize();
        port.SetWriteHook([this](const ByteBuffer& bytes) { NoteWrite(bytes); });
    }

    Text PhoneOf(int rtu) const {
        Text phone = std::to_string(10000 + rtu);
        return phone.substr(phone.size() - kPhoneLength);
    }

    // The ledger id a written command frame carries, or 0 for a wake-up stream.
    int IdInFrame(const ByteBuffer& bytes) const {
        const std::size_t addressLength = plan.dial ? 2 : kPhoneLength;
        const ByteBuffer body = qvr::link::UndoubleFrameBody(bytes.data() + 2, bytes.size() - 4);
        if (body.size() != addressLength + 1 + 4) {
            return 0;
        }
        std::uint32_t id = 0;
        for (int i = 3; i >= 0; --i) {
            id = (id << 8) | body[addressLength + 1 + static_cast<std::size_t>(i)];
        }
        return static_cast<int>(id);
    }

    // Before a step: now and then the port fails its next write.
    void MaybeArmWriteFailure(std::mt19937& rng) {
        if (!failArmed && rng() % 5 == 0) {
            port.FailNextWrites(1);
            failArmed = true;
        }
    }

    // Inside the pass, before the write's result is decided: which command, its due time,
    // and whether this is the write the port was told to fail.
    void NoteWrite(const ByteBuffer& bytes) {
        const int id = IdInFrame(bytes);
        DateTime due;
        for (int i = 0; id != 0 && i < channel.m_arrCommand.GetSize(); ++i) {
            const auto* c = dynamic_cast<const LedgerCommand*>(channel.m_arrCommand[i]);
            if (c && c->LedgerId() == id) {
                due = c->m_tmDue;
            }
        }
        outcomes.push_back(!failArmed);
        failArmed = false;
        pendingWrites.push_back({id, due, outcomes.back()});
    }

    // After a step: the frames it wrote, and answers from RTUs that answer.
    void CollectWrites(DateTime now, const std::vector<bool>& answering, std::mt19937& rng) {
        for (const PendingWrite& w : pendingWrites) {
            if (w.id == 0) {
                continue;
            }
            frames[w.id].push_back({w.ok, now, w.due});
            const int rtu = rtuOf.at(w.id);
            if (w.ok && answering[static_cast<std::size_t>(rtu)]) {
                answers.insert({now + TimeSpan(1 + static_cast<int>(rng() % 10)), rtu});
            }
        }
        pendingWrites.clear();
    }

    // Commands reach the host's care a second before their time, as a host's users would
    // hand them over while it runs.
    void HandOverDue(DateTime now) {
        while (!upcoming.empty() && upcoming.begin()->first <= now + TimeSpan(1)) {
            const auto& [due, command] = *upcoming.begin();
            care.Schedule(command.first, command.second, due);
            upcoming.erase(upcoming.begin());
        }
    }

    void DeliverAnswers(DateTime now) {
        while (!answers.empty() && answers.begin()->first <= now) {
            care.NoteAnswer(answers.begin()->second);
            answers.erase(answers.begin());
        }
    }

    ChannelPlan plan;
    int firstRtu;
    CGPRS_SERIALAcq channel{nullptr};
    MemoryPort& port;
    RandomRelay relay;
    ChannelStatus status;
    ChannelCommands care;
    struct PendingWrite {
        int id;
        DateTime due;
        bool ok;
    };
    std::vector<PendingWrite> pendingWrites;
    bool failArmed = false;
    std::vector<bool> outcomes;  // of every write, as the port was told to answer
    std::map<int, std::vector<FrameWrite>> frames;  // by ledger id
    std::map<int, int> rtuOf;                       // ledger id -> RTU
    std::multimap<DateTime, int> answers;           // when an RTU's answer arrives
    std::multimap<DateTime, std::pair<CommandConfig, int>> upcoming;  // with ledger ids
};

struct CommandPlan {
    int id;
    bool planEmpty;
};

class FaultSoak : public ::testing::TestWithParam<unsigned> {
protected:
    FaultSoak() : rng(GetParam()) { RegisterProtocol(kProtocol, MakeSoakProtocol); }

    void AddChannel(const ChannelPlan& plan) {
        const int firstRtu = 1 + static_cast<int>(channels.size()) * kRtusPerChannel;
        channels.push_back(std::make_unique<SoakChannel>(plan, firstRtu, ledger, rng));
        for (int r = firstRtu; r < firstRtu + kRtusPerChannel; ++r) {
            CRTUDef def;
            def.m_nRTUID = r;
            def.m_nAddress = 0x1000 + r;  // some addresses carry a 0x10 byte
            HostStore::Instance().PutRTU(def);
            answering.resize(static_cast<std::size_t>(r) + 1);
            answering[static_cast<std::size_t>(r)] = rng() % 10 < 7;
        }
    }

    void ScheduleCommands(SoakChannel& ch) {
        for (int n = 0; n < kCommandsPerChannel; ++n) {
            CommandConfig c;
            c.rtu = ch.firstRtu + static_cast<int>(rng() % kRtusPerChannel);
            c.protocol = kProtocol;
            c.attempts = 1 + static_cast<int>(rng() % 4);
            c.exclusive = rng() % 4 == 0;
            c.phone = ch.PhoneOf(c.rtu);
            const int id = ledger.Open(c, ch.plan.name, "configuration");
            const bool empty = rng() % 20 == 0;
            c.kind = rng() % 5 == 0 ? 1 : 6;
            c.param = empty && c.kind == 6 ? -id : id;
            c.payload = PayloadOf(id);
            ch.rtuOf[id] = c.rtu;
            plans.push_back({id, empty && c.kind == 6});
            ch.upcoming.insert(
                {start + TimeSpan(static_cast<int>(rng() % kEntrySpreadSecs)), {c, id}});
        }
    }

    bool AllSettled() const {
        for (const LedgerEntry& e : ledger.Entries()) {
            if (e.outcome == CommandOutcome::Open) {
                return false;
            }
        }
        return true;
    }

    void Run() {
        for (int step = 0; step < kStepLimit && (step % 60 != 0 || !AllSettled()); ++step) {
            clock.Step(1);
            const DateTime now = clock.Now();
            for (auto& ch : channels) {
                ch->HandOverDue(now);
                ch->MaybeArmWriteFailure(rng);
                ch->channel.SingleStep();
                ch->CollectWrites(now, answering, rng);
                ch->DeliverAnswers(now);
                ch->care.BetweenSteps(now);
            }
        }
    }

    StoreReset reset;
    InstalledFakeClock clock;
    DateTime start = clock.Now();
    std::mt19937 rng;
    CommandLedger ledger;
    std::vector<std::unique_ptr<SoakChannel>> channels;
    std::vector<bool> answering;  // by RTU id
    std::vector<CommandPlan> plans;
};

TEST_P(FaultSoak, EveryCommandEndsOnceAndNoneIsWrittenTwiceWithoutCause) {
    for (const ChannelPlan& plan :
         {ChannelPlan{"direct-0", 1, false, 0}, ChannelPlan{"direct-1", 2, false, 1},
          ChannelPlan{"dial-0", 3, true, 0}, ChannelPlan{"dial-1", 4, true, 1}}) {
        AddChannel(plan);
    }
    for (auto& ch : channels) {
        ScheduleCommands(*ch);
    }
    // The care reports each outcome on stderr; thousands of lines would hide a failure.
    testing::internal::CaptureStderr();
    Run();
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("answered"), std::string::npos);

    std::map<CommandOutcome, int> tally;
    for (const CommandPlan& p : plans) {
        const LedgerEntry e = ledger.Get(p.id);
        SCOPED_TRACE("command " + std::to_string(p.id) + ", RTU " + std::to_string(e.rtu) +
                     ", channel " + e.channel + ": " + OutcomeName(e.outcome));
        ++tally[e.outcome];
        const SoakChannel* ch = nullptr;
        for (const auto& c : channels) {
            ch = c->plan.name == e.channel ? c.get() : ch;
        }
        ASSERT_NE(ch, nullptr);
        const auto found = ch->frames.find(p.id);
        const std::vector<FrameWrite> none;
        const std::vector<FrameWrite>& writes = found == ch->frames.end() ? none : found->second;
        int written = 0;
        for (std::size_t i = 0; i < writes.size(); ++i) {
            written += writes[i].ok ? 1 : 0;
            if (i > 0) {
                EXPECT_TRUE(!writes[i - 1].ok || writes[i].dueAtWrite != writes[i - 1].dueAtWrite)
                    << "written again at " << writes[i].at.Format()
                    << " after a good write, due time unmoved";
            }
        }
        EXPECT_TRUE(e.queued);
        EXPECT_LE(e.failures, e.attemptsAllowed);
        switch (e.outcome) {
            case CommandOutcome::Answered:
                EXPECT_TRUE(answering[static_cast<std::size_t>(e.rtu)]);
                [[fallthrough]];
            case CommandOutcome::Unanswered:
                EXPECT_EQ(written, 1);
                EXPECT_EQ(e.sendCount, e.failures + 1);
                break;
            case CommandOutcome::GivenUp:
                EXPECT_EQ(written, 0);
                EXPECT_EQ(e.failures, e.attemptsAllowed);
                EXPECT_EQ(e.sendCount, e.failures);
                break;
            case CommandOutcome::RemovedEmpty:
                EXPECT_TRUE(p.planEmpty);
                EXPECT_TRUE(writes.empty());
                break;
            default:
                ADD_FAILURE() << "no final outcome";
        }
        if (!ch->plan.dial) {
            // In dial mode a dial can fail before the payload is prepared; in direct mode
            // nothing comes before it.
            EXPECT_EQ(p.planEmpty, e.outcome == CommandOutcome::RemovedEmpty);
        }
    }
    for (const auto& ch : channels) {
        EXPECT_EQ(ch->channel.m_arrCommand.GetSize(), 0) << ch->plan.name;
        EXPECT_EQ(ch->outcomes, ch->port.WriteOutcomes()) << ch->plan.name;
    }
    // The faults were there: every way to end was taken.
    for (CommandOutcome o : {CommandOutcome::Answered, CommandOutcome::Unanswered,
                             CommandOutcome::GivenUp, CommandOutcome::RemovedEmpty}) {
        EXPECT_GT(tally[o], 0) << OutcomeName(o);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, FaultSoak, ::testing::Values(1u, 20240501u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return "Seed" + std::to_string(info.param);
                         });

}  // namespace
