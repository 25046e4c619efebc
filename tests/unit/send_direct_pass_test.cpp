// The direct-mode send pass over the in-memory seams: wake-up, waits, sends, gate, lock.
#include <gtest/gtest.h>
#include <ostream>

#include <chrono>
#include <thread>

#include "tests/support/CaseName.h"
#include "tests/support/EventLog.h"
#include "tests/unit/SendChannelFixture.h"

namespace {

using namespace std::chrono_literals;

const ByteBuffer kWakeup123 = HexBytes("10 01 31 32 33 2F 30 31 32 33 34 35 36 37 38 10 03");
const ByteBuffer kFrame123 = HexBytes("10 01 31 32 33 2F AA 10 03");

class DirectPass : public SendChannelFixture {};

TEST_F(DirectPass, WakesSleepingRtuThenSendsAfterActiveWait) {
    CQVRCommand* c = AddCommand("123", {0xAA});
    const DateTime woken = clock.Now();

    channel.SendCommandsDirect();
    ASSERT_EQ(port->Writes(), std::vector<ByteBuffer>{kWakeup123});
    EXPECT_EQ(log.ChannelTexts(), StringList{"send wakeup stream"});
    EXPECT_EQ(State().m_tmLastContact, woken);
    EXPECT_TRUE(State().m_bAwake);

    // The passes at 1 to 4 s find the active wait still running and write nothing; the one at 5 s
    // sends the frame.
    for (int s = 1; s <= 4; ++s) {
        clock.Step(1);
        channel.SendCommandsDirect();
        EXPECT_EQ(port->Writes().size(), 1u) << s << " s after the wake-up";
    }
    clock.Step(1);
    channel.SendCommandsDirect();

    EXPECT_EQ(port->Writes(), (std::vector<ByteBuffer>{kWakeup123, kFrame123}));
    EXPECT_EQ(c->m_nState, kCommandStateSent);
    // Sending moves the last contact on from the wake-up to the send, and uses up the awake flag.
    EXPECT_EQ(State().m_tmLastContact, woken + TimeSpan(5));
    EXPECT_FALSE(State().m_bAwake);
}

TEST_F(DirectPass, LateSecondPassWakesAgainInsteadOfSending) {
    AddCommand();
    channel.SendCommandsDirect();
    // At 5 s the frame would go out, but after 15 s the wake-up no longer counts, so the pass
    // repeats it and holds the command back.
    clock.Step(15);
    channel.SendCommandsDirect();
    EXPECT_EQ(port->Writes(), (std::vector<ByteBuffer>{kWakeup123, kWakeup123}));
    EXPECT_EQ(log.ChannelTexts(), (StringList{"send wakeup stream", "send wakeup stream"}));
}

// The first command marks the RTU as awake; the second finds that mark in the same pass and adds
// no wake-up of its own.
TEST_F(DirectPass, TwoCommandsOfSleepingRtuGetOneWakeup) {
    AddCommand();
    AddCommand();
    channel.SendCommandsDirect();
    EXPECT_EQ(port->Writes(), std::vector<ByteBuffer>{kWakeup123});
    EXPECT_EQ(log.ChannelTexts(), StringList{"send wakeup stream"});
}

TEST_F(DirectPass, ActiveZeroSendsInTheWakeupPass) {
    // With no wait to sit out, one pass writes both, the wake-up still ahead of the frame.
    channel.m_nActiveSecs = 0;
    AddCommand();
    channel.SendCommandsDirect();
    EXPECT_EQ(port->Writes(), (std::vector<ByteBuffer>{kWakeup123, kFrame123}));
}

TEST_F(DirectPass, FailedWakeupWriteStillCountsAsWoken) {
    // Only the wake-up write fails. The RTU is marked awake all the same, so 5 s later the frame
    // goes out with no second wake-up, and it is all the port has taken.
    port->FailNextWrites(1);
    AddCommand();
    channel.SendCommandsDirect();
    EXPECT_TRUE(State().m_bAwake);
    clock.Step(5);
    channel.SendCommandsDirect();
    EXPECT_EQ(port->WrittenBytes(), kFrame123);
}

TEST_F(DirectPass, SecondCommandFollowsButExclusiveWaitsWithoutWakeup) {
    InContact();
    AddCommand("1");
    AddCommand("2");
    CQVRCommand* exclusive = AddCommand("3");
    exclusive->m_bExclusive = 1;

    channel.SendCommandsDirect();
    EXPECT_EQ(port->Writes(), (std::vector<ByteBuffer>{HexBytes("10 01 31 2F AA 10 03"),
                                                       HexBytes("10 01 32 2F AA 10 03")}));
    // Even a minute later the count stays at two: the exclusive command brings neither its own
    // frame nor a wake-up, and its state stays 0.
    clock.Step(60);
    channel.SendCommandsDirect();
    EXPECT_EQ(port->Writes().size(), 2u);
    EXPECT_EQ(exclusive->m_nState, 0);
}

TEST_F(DirectPass, RtuWithoutDefinitionIsWokenButNotSent) {
    // The wake-up does not need the definition, but the frame does. The command is left untouched,
    // with its send count at 0, rather than marked as a failed send.
    HostStore::Instance().RemoveRTUDefinition(kRtu);
    CQVRCommand* c = AddCommand();
    channel.SendCommandsDirect();
    clock.Step(5);
    channel.SendCommandsDirect();
    EXPECT_EQ(port->Writes(), std::vector<ByteBuffer>{kWakeup123});
    EXPECT_EQ(c->m_nState, 0);
    EXPECT_EQ(c->m_nSendCount, 0);
}

TEST_F(DirectPass, NowIsReadAfreshForEveryCommand) {
    InContact();
    CQVRCommand* first = AddCommand("1");
    CQVRCommand* second = AddCommand("2");
    // Each write takes one second of the test clock. The first command keeps the time from before
    // its write, and the second gets a time one second later; a single reading for the whole pass
    // would give both the same.
    port->SetWriteHook([this](const ByteBuffer&) { clock.Step(1); });
    const DateTime start = clock.Now();
    channel.SendCommandsDirect();
    EXPECT_EQ(first->m_tmLastSend, start);
    EXPECT_EQ(second->m_tmLastSend, start + TimeSpan(1));
}

struct GateCase {
    const char* name;
    bool closed;
    std::uint32_t pending;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GateCase.
void PrintTo(const GateCase& c, std::ostream* os) {
    *os << c.name;
}

class DirectGate : public DirectPass, public testing::WithParamInterface<GateCase> {};

TEST_P(DirectGate, PassDoesNothing) {
    AddCommand();
    if (GetParam().closed) {
        channel.CloseComm();
    }
    port->SetOutputState(0, GetParam().pending);
    channel.SendCommandsDirect();
    EXPECT_TRUE(port->Writes().empty()) << GetParam().name;
    // An empty log shows that the wake-up was not even attempted, as a failed write alone would
    // also leave the port empty.
    EXPECT_TRUE(log.Lines().empty()) << GetParam().name;
    EXPECT_FALSE(State().m_bAwake) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(States, DirectGate,
                         testing::Values(GateCase{"bytes still pending", false, 1},
                                         GateCase{"port closed", true, 0}),
                         NameOfCase());

TEST_F(DirectPass, NoChannelRecordLooksAtNoCommand) {
    HostStore::Instance().RemoveChannel("CH1");
    AddCommand();
    channel.SendCommandsDirect();
    EXPECT_TRUE(port->Writes().empty());
    EXPECT_FALSE(State().m_bAwake);
}

// While another thread holds the command lock, a gated pass still returns: it never asks
// for the lock. (A pass that did would come back only after the holder gave up waiting.)
TEST_F(DirectPass, GatedPassNeverEntersTheLock) {
    AddCommand();
    port->SetOutputState(0, 1);
    EventLog events;
    std::thread holder([&] {
        std::lock_guard<CriticalSection> held(channel.m_csCommand);
        events.Add("held");
        // The time limit turns a pass that does wait for the lock into a wrong order of events
        // instead of a deadlock.
        events.WaitFor("pass returned", 10s);
        events.Add("releasing");  // still held: a call that waited for it comes after this
    });
    // The pass must not start before the lock is really held, or it would prove nothing.
    ASSERT_TRUE(events.WaitFor("held", 10s));
    channel.SendCommandsDirect();
    events.Add("pass returned");
    holder.join();
    EXPECT_EQ(events.Events(), (StringList{"held", "pass returned", "releasing"}));
    EXPECT_TRUE(port->Writes().empty());
}

// Log lines as events, so that they take their place among the other events of a test.
class EventLogSink : public ILogSink {
public:
    explicit EventLogSink(EventLog& events) : m_events(events) {}
    void Report(const CQVRAcqThread&, int kind, int, int, const Text& text) override {
        m_events.Add((kind == 1 ? "channel: " : "rtu: ") + text);
    }

private:
    EventLog& m_events;
};

// The lock is held over the whole list: an attempt made by another thread while the first
// command is being written gets the lock only after the last thing the pass did, the RTU
// log line of the second command.
TEST_F(DirectPass, LockIsHeldOverTheWholePass) {
    InContact();
    AddCommand("1");
    AddCommand("2");
    // This text comes back as the channel's log line after each write, which gives the pass
    // something to log while it should still hold the lock.
    SendTestProtocol::Script().description = "ABC";
    EventLog events;
    EventLogSink sink(events);
    channel.SetLogSink(&sink);
    std::thread other;
    // Starts as true so that the test fails if the hook never runs.
    bool takenWhileWriting = true;
    port->SetWriteHook([&](const ByteBuffer& bytes) {
        // The third byte of a frame such as 10 01 31 2F AA 10 03 is the character '1', which tells
        // the two writes apart.
        events.Add("write " + Text(1, static_cast<char>(bytes[2])));
        // The hook runs for both writes, but the contender is started only once; assigning to a
        // thread that is still joinable would end the program.
        if (other.joinable()) {
            return;
        }
        // Tried from a separate thread because this one is running the pass and so holds the lock
        // itself.
        std::thread probe([&] { takenWhileWriting = channel.m_csCommand.TryEnter(); });
        probe.join();
        other = std::thread([&] {
            events.Add("other tries");
            std::lock_guard<CriticalSection> taken(channel.m_csCommand);
            events.Add("other has the lock");
        });
        // Holds the first write until the other thread has announced its attempt, so that event
        // has a fixed place ahead of the log lines.
        events.WaitFor("other tries", 10s);
    });

    channel.SendCommandsDirect();
    other.join();

    EXPECT_FALSE(takenWhileWriting);
    // If the lock were released between commands, "other has the lock" could appear before "write
    // 2".
    EXPECT_EQ(events.Events(),
              (StringList{"write 1", "other tries", "channel: ABC", "rtu: XYZ", "write 2",
                          "channel: ABC", "rtu: XYZ", "other has the lock"}));
}

}  // namespace
