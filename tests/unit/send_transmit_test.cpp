// One transmission: protocol, payload, frame, write, log lines, rescheduling, outcome.
// Driven through the direct pass with an RTU in contact, so every due command goes out.
#include <gtest/gtest.h>
#include <ostream>

#include <new>

#include "tests/support/CaseName.h"
#include "tests/unit/SendChannelFixture.h"

// ThreadSanitizer brings its own operator new and delete, which cannot be replaced here.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QVR_OWN_NEW_DELETE 0
#endif
#endif
#ifndef QVR_OWN_NEW_DELETE
#define QVR_OWN_NEW_DELETE 1
#endif

#if QVR_OWN_NEW_DELETE
// Every release of memory is shown to the send-test protocol, so that a protocol object can
// tell whether the definition it was created with is still there when it is destroyed.
void* operator new(std::size_t size) {
    if (void* p = SendTestProtocol::Allocate(size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    SendTestProtocol::Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    SendTestProtocol::Release(p);
}
#endif

namespace {

// "...失败!"
const Text kFailed = "\x2E\x2E\x2E\xCA\xA7\xB0\xDC\x21";

class Transmit : public SendChannelFixture {
protected:
    Transmit() {
        InContact();
        SendTestProtocol::Script().description = "ABC";
    }
};

TEST_F(Transmit, SuccessfulWriteSendsFrameLogsAndMarksSent) {
    CQVRCommand* c = AddCommand("123", {0x01, 0x10, 0x03});
    const DateTime due = c->m_tmDue;
    clock.Step(2);
    const DateTime now = clock.Now();

    channel.SendCommandsDirect();

    ASSERT_EQ(port->Writes().size(), 1u);
    EXPECT_EQ(port->Writes()[0], HexBytes("10 01 31 32 33 2F 01 10 10 03 10 03"));
    EXPECT_EQ(log.ChannelTexts(), StringList{"ABC"});
    ASSERT_EQ(log.RtuLines().size(), 1u);
    EXPECT_EQ(log.RtuLines()[0].id, kRtu);
    EXPECT_EQ(log.RtuLines()[0].level, 2);
    EXPECT_EQ(log.RtuLines()[0].text, "XYZ");
    EXPECT_EQ(c->m_nState, kCommandStateSent);
    EXPECT_EQ(c->m_nSendCount, 1);
    EXPECT_EQ(c->m_tmLastSend, now);
    EXPECT_EQ(c->m_tmDue, due + TimeSpan(0, 0, 1, 0));
    EXPECT_EQ(State().m_tmLastContact, now);
    EXPECT_FALSE(State().m_bAwake);
    EXPECT_TRUE(State().m_bBusy);
    EXPECT_TRUE(failed.Calls().empty());
    EXPECT_EQ(SendTestProtocol::Record().described, (std::vector<ByteBuffer>{{0x01, 0x10, 0x03}}));
}

TEST_F(Transmit, FailedWriteCountsAsAttemptAndHandsCommandBack) {
    CQVRCommand* c = AddCommand();
    const DateTime due = c->m_tmDue;
    const DateTime contact = State().m_tmLastContact;
    clock.Step(2);
    port->FailNextWrites(1);

    channel.SendCommandsDirect();

    EXPECT_EQ(port->Writes().size(), 1u);
    EXPECT_EQ(log.ChannelTexts(), StringList{"ABC" + kFailed});
    EXPECT_EQ(log.RtuTexts(), StringList{"XYZ" + kFailed});
    EXPECT_EQ(c->m_nState, kCommandStateFailed);
    EXPECT_EQ(c->m_nSendCount, 1);
    EXPECT_EQ(c->m_tmLastSend, clock.Now());
    EXPECT_EQ(c->m_tmDue, due + TimeSpan(0, 0, 1, 0));
    ASSERT_EQ(failed.Calls().size(), 1u);
    EXPECT_EQ(failed.Calls()[0].command, c);
    EXPECT_EQ(failed.Calls()[0].stateAtCall, kCommandStateFailed);
    EXPECT_EQ(failed.Calls()[0].sendCountAtCall, 1);
    EXPECT_EQ(State().m_tmLastContact, contact);
    EXPECT_FALSE(State().m_bBusy);
}

TEST_F(Transmit, EmptyPayloadOfOtherKindIsStillSent) {
    AddCommand("12", {});
    channel.SendCommandsDirect();
    ASSERT_EQ(port->Writes().size(), 1u);
    EXPECT_EQ(port->Writes()[0], HexBytes("10 01 31 32 2F 10 03"));
}

TEST_F(Transmit, PreparedCommandTakesPayloadAndTextFromProtocol) {
    CQVRCommand* c = AddCommand("1", {0x77});
    c->m_nKind = kCommandKindPrepared;
    c->m_nParam = 42;
    SendTestProtocol::Script().preparedPayload = {0x10, 0x2F};
    SendTestProtocol::Script().preparedText = "PREP";

    channel.SendCommandsDirect();

    EXPECT_EQ(SendTestProtocol::Record().preparedParams, std::vector<int>{42});
    ASSERT_EQ(port->Writes().size(), 1u);
    EXPECT_EQ(port->Writes()[0], HexBytes("10 01 31 2F 10 10 2F 10 03"));
    EXPECT_EQ(c->m_strDesc, "PREP");
    EXPECT_EQ(log.RtuTexts(), StringList{"PREP"});
}

TEST_F(Transmit, EmptyPreparedCommandIsRemovedAndTheNextStillHandled) {
    bool destroyed = false;
    AddCommand("0");
    AddCommand("1");
    CQVRCommand* prepared = Append(new WatchedCommand(&destroyed), "2", {0x55});
    prepared->m_nKind = kCommandKindPrepared;
    CQVRCommand* last = AddCommand("3");
    // Only the prepared command asks PrepareCommand: its payload comes back empty.
    SendTestProtocol::Script().preparedPayload = {};
    SendTestProtocol::Script().preparedText = "GONE";
    // A second command of an RTU in contact goes out right after the first.

    channel.SendCommandsDirect();

    EXPECT_TRUE(destroyed);
    ASSERT_EQ(channel.m_arrCommand.GetSize(), 3);
    EXPECT_EQ(channel.m_arrCommand.GetAt(2), last);
    EXPECT_EQ(last->m_nState, kCommandStateSent);
    ASSERT_EQ(port->Writes().size(), 3u);
    EXPECT_EQ(port->Writes()[2], HexBytes("10 01 33 2F AA 10 03"));
    EXPECT_EQ(log.RtuTexts(), (StringList{"XYZ", "XYZ", "XYZ"}));
    EXPECT_TRUE(failed.Calls().empty());
}

TEST_F(Transmit, MissingProtocolLeavesCommandUntouched) {
    CQVRCommand* c = AddCommand();
    c->m_strProtocol = "NO_SUCH_PROTOCOL";
    const DateTime due = c->m_tmDue;

    channel.SendCommandsDirect();

    EXPECT_TRUE(port->Writes().empty());
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(c->m_nState, 0);
    EXPECT_EQ(c->m_nSendCount, 0);
    EXPECT_EQ(c->m_tmDue, due);
    EXPECT_FALSE(State().m_bBusy);
}

struct IntervalCase {
    int minutes;
    bool writeFails;
    DateTime dueAfter;
};

std::string NameOf(const IntervalCase& c) {
    return "Interval" + CaseName(std::to_string(c.minutes)) + "Min" +
           (c.writeFails ? "WriteFails" : "");
}

void PrintTo(const IntervalCase& c, std::ostream* os) {
    *os << NameOf(c);
}

class TransmitInterval : public Transmit, public testing::WithParamInterface<IntervalCase> {};

TEST_P(TransmitInterval, MovesStoredDueTimeNotNow) {
    SetCmdInterval(GetParam().minutes);
    clock.Set(At(2024, 5, 1, 10, 7, 30));
    InContact();
    CQVRCommand* c = AddCommand();
    c->m_tmDue = At(2024, 5, 1, 10, 0, 0);
    if (GetParam().writeFails) {
        port->FailNextWrites(1);
    }
    channel.SendCommandsDirect();
    EXPECT_EQ(c->m_tmDue, GetParam().dueAfter);
    EXPECT_EQ(c->m_tmLastSend, At(2024, 5, 1, 10, 7, 30));
}

INSTANTIATE_TEST_SUITE_P(Minutes, TransmitInterval,
                         testing::Values(IntervalCase{5, false, At(2024, 5, 1, 10, 5, 0)},
                                         IntervalCase{5, true, At(2024, 5, 1, 10, 5, 0)},
                                         IntervalCase{0, true, At(2024, 5, 1, 10, 0, 0)},
                                         IntervalCase{-2, false, At(2024, 5, 1, 9, 58, 0)}),
                         [](const testing::TestParamInfo<IntervalCase>& info) {
                             return NameOf(info.param);
                         });

TEST_F(Transmit, FailedCommandWithoutIntervalIsDueAgainNextPass) {
    SetCmdInterval(0);
    CQVRCommand* c = AddCommand();
    port->FailNextWrites(1);
    channel.SendCommandsDirect();
    ASSERT_EQ(c->m_nState, kCommandStateFailed);

    channel.SendCommandsDirect();

    EXPECT_EQ(port->Writes().size(), 2u);
    EXPECT_EQ(c->m_nState, kCommandStateSent);
    EXPECT_EQ(c->m_nSendCount, 2);
}

// A protocol may keep the definition it was made with: it must still be there when the
// protocol goes, on the path of a write and on the path of a removed prepared command.
TEST_F(Transmit, ProtocolIsReleasedBeforeItsDefinition) {
    if (!QVR_OWN_NEW_DELETE) {
        GTEST_SKIP() << "releases cannot be watched under ThreadSanitizer";
    }
    AddCommand();
    channel.SendCommandsDirect();
    CQVRCommand* prepared = AddCommand();
    prepared->m_nKind = kCommandKindPrepared;
    SendTestProtocol::Script().preparedPayload = {};
    channel.SendCommandsDirect();

    EXPECT_EQ(SendTestProtocol::Record().destroyed, 2);
    EXPECT_EQ(SendTestProtocol::Record().addressAtDestruction,
              (std::vector<int>{kAddress, kAddress}));
}

// PrepareCommand may reach the pending list (the lock is the pass's own): a command that is
// no longer at its position is not destroyed, and the element there is not taken out.
TEST_F(Transmit, RemovalOnlyTakesOutTheCommandAtItsPosition) {
    bool destroyed = false;
    CQVRCommand* prepared = Append(new WatchedCommand(&destroyed), "2", {0x55});
    prepared->m_nKind = kCommandKindPrepared;
    SendTestProtocol::Script().preparedPayload = {};
    CQVRCommand* inserted = new CQVRCommand;
    inserted->m_tmDue = clock.Now() + TimeSpan(3600);  // not due: never handled here
    bool once = false;
    SendTestProtocol::Script().onPrepare = [&] {
        if (!once) {
            once = true;
            channel.m_arrCommand.InsertAt(0, inserted);
        }
    };

    channel.SendCommandsDirect();

    // Found again at its new place in the same pass, and removed from there.
    EXPECT_TRUE(destroyed);
    ASSERT_EQ(channel.m_arrCommand.GetSize(), 1);
    EXPECT_EQ(channel.m_arrCommand.GetAt(0), inserted);
}

TEST_F(Transmit, NullElementAndRtuWithoutStateArePassedOver) {
    PutRtu(18, 0x0300);
    HostStore::Instance().RemoveRTUState(18);
    AddCommand("8", {0x01}, 18);
    channel.m_arrCommand.Add(nullptr);
    CQVRCommand* c = AddCommand("1");

    channel.SendCommandsDirect();

    ASSERT_EQ(port->Writes().size(), 1u);
    EXPECT_EQ(port->Writes()[0], HexBytes("10 01 31 2F AA 10 03"));
    EXPECT_EQ(c->m_nState, kCommandStateSent);
}

}  // namespace
