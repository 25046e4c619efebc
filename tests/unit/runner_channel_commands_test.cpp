// The host's care of commands: entry when due, one outcome each (answered, unanswered,
// given up, removed empty, still pending), and the RTU's busy flag.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "channels/ChannelCommands.h"
#include "host/AcqThread.h"
#include "host/HostStore.h"
#include "host/RtuRecords.h"
#include "ledger/CommandLedger.h"
#include "tests/support/FakeClock.h"
#include "tests/support/StoreReset.h"

using namespace qvr::runner;

namespace {

constexpr int kRtu = 7;
constexpr int kOtherRtu = 8;

class ChannelCommandsTest : public ::testing::Test {
protected:
    ChannelCommandsTest() : care(channel, ledger, status, kReplyTimeout) {
        for (int id : {kRtu, kOtherRtu}) {
            CRTUDef def;
            def.m_nRTUID = id;
            def.m_nAddress = id;
            HostStore::Instance().PutRTU(def);
        }
        state = CRTUState::GetRTUState(kRtu);
    }
    // The runner drains every channel at the end; the commands left are freed there.
    ~ChannelCommandsTest() override { care.Drain(clock.Now()); }

    // A command for rtu, due at start + after seconds; returns its ledger id.
    int Schedule(int rtu, int after = 0, int attempts = 3, int param = 0) {
        CommandConfig c;
        c.rtu = rtu;
        c.param = param;
        c.phone = "55";
        c.attempts = attempts;
        const int id = ledger.Open(c, "direct", "configuration");
        care.Schedule(c, id, start + TimeSpan(after));
        return id;
    }

    CQVRCommand* At(int i) { return channel.m_arrCommand[i]; }

    // What a send pass does to a command it wrote.
    void MarkSent(int i, DateTime when) {
        At(i)->m_nState = kCommandStateSent;
        At(i)->m_tmLastSend = when;
        At(i)->m_nSendCount++;
        state->m_bBusy = true;
    }
    // What a send pass does to a command whose write failed.
    void MarkFailed(int i) {
        At(i)->m_nState = kCommandStateFailed;
        At(i)->m_nSendCount++;
        care.SwitchCommand(channel, At(i));
    }

    static constexpr int kReplyTimeout = 30;
    StoreReset reset;
    InstalledFakeClock clock;
    DateTime start = clock.Now();
    CQVRAcqThread channel;
    CommandLedger ledger;
    ChannelStatus status;
    ChannelCommands care;
    CRTUState* state = nullptr;
};

TEST_F(ChannelCommandsTest, ACommandEntersWhenItsTimeHasComeDueAndLastSentThen) {
    const int id = Schedule(kRtu, 5);
    care.BetweenSteps(start + TimeSpan(4));
    EXPECT_EQ(channel.m_arrCommand.GetSize(), 0);

    const DateTime entry = start + TimeSpan(6);
    care.BetweenSteps(entry);
    ASSERT_EQ(channel.m_arrCommand.GetSize(), 1);
    const CQVRCommand* c = At(0);
    EXPECT_EQ(c->m_tmDue, entry);
    EXPECT_EQ(c->m_tmLastSend, entry);
    EXPECT_EQ(c->m_nState, 0);
    EXPECT_EQ(c->m_nSendCount, 0);
    EXPECT_EQ(c->m_nKind, kCommandKindPrepared);
    EXPECT_EQ(c->m_nRTUID, kRtu);
    EXPECT_EQ(c->m_strPhoneNo, "55");
    EXPECT_EQ(c->m_strProtocol, "LINK");
    EXPECT_TRUE(ledger.Get(id).queued);
    EXPECT_EQ(ledger.Get(id).outcome, CommandOutcome::Open);
}

TEST_F(ChannelCommandsTest, AnAnswerSettlesTheOldestSentCommandAndBusyClearsWithTheLast) {
    const int first = Schedule(kRtu, 0, 3, 1);
    const int second = Schedule(kRtu, 0, 3, 2);
    care.BetweenSteps(start);
    MarkSent(1, start + TimeSpan(1));  // the second in the list went out first
    care.BetweenSteps(start + TimeSpan(1));
    MarkSent(0, start + TimeSpan(2));
    care.BetweenSteps(start + TimeSpan(2));

    care.NoteAnswer(kRtu);
    care.BetweenSteps(start + TimeSpan(3));
    EXPECT_EQ(ledger.Get(second).outcome, CommandOutcome::Answered);
    EXPECT_EQ(ledger.Get(first).outcome, CommandOutcome::Open);
    ASSERT_EQ(channel.m_arrCommand.GetSize(), 1);
    EXPECT_TRUE(state->m_bBusy) << "a sent command of the RTU is still out";

    care.NoteAnswer(kRtu);
    care.BetweenSteps(start + TimeSpan(4));
    EXPECT_EQ(ledger.Get(first).outcome, CommandOutcome::Answered);
    EXPECT_EQ(channel.m_arrCommand.GetSize(), 0);
    EXPECT_FALSE(state->m_bBusy);
    EXPECT_EQ(status.sent.load(), 2u);
}

TEST_F(ChannelCommandsTest, AnAnswerBeforeACommandWentOutDoesNotSettleIt) {
    const int id = Schedule(kRtu);
    care.BetweenSteps(start);
    // In one step: the RTU's unsolicited frame is received, then the pass sends.
    care.NoteAnswer(kRtu);
    MarkSent(0, start + TimeSpan(1));
    care.BetweenSteps(start + TimeSpan(1));
    EXPECT_EQ(ledger.Get(id).outcome, CommandOutcome::Open);
    EXPECT_TRUE(state->m_bBusy);

    care.NoteAnswer(kRtu);
    care.BetweenSteps(start + TimeSpan(2));
    EXPECT_EQ(ledger.Get(id).outcome, CommandOutcome::Answered);
}

TEST_F(ChannelCommandsTest, AnAnswerOfAnotherRtuLeavesTheCommandAlone) {
    const int id = Schedule(kRtu);
    care.BetweenSteps(start);
    MarkSent(0, start);
    care.BetweenSteps(start);
    care.NoteAnswer(kOtherRtu);
    care.BetweenSteps(start + TimeSpan(1));
    EXPECT_EQ(ledger.Get(id).outcome, CommandOutcome::Open);
    EXPECT_TRUE(state->m_bBusy);
}

TEST_F(ChannelCommandsTest, ASentCommandWithoutAnswerIsRemovedAtTheReplyTimeoutAndBusyClears) {
    const int id = Schedule(kRtu);
    care.BetweenSteps(start);
    MarkSent(0, start + TimeSpan(1));
    care.BetweenSteps(start + TimeSpan(kReplyTimeout));
    EXPECT_EQ(ledger.Get(id).outcome, CommandOutcome::Open) << "one second short";
    EXPECT_TRUE(state->m_bBusy);

    care.BetweenSteps(start + TimeSpan(1 + kReplyTimeout));
    EXPECT_EQ(ledger.Get(id).outcome, CommandOutcome::Unanswered);
    EXPECT_EQ(channel.m_arrCommand.GetSize(), 0);
    EXPECT_FALSE(state->m_bBusy);

    care.NoteAnswer(kRtu);  // a late answer finds nothing to settle
    care.BetweenSteps(start + TimeSpan(40));
    EXPECT_EQ(ledger.Get(id).outcome, CommandOutcome::Unanswered);
}

TEST_F(ChannelCommandsTest, AFailedCommandStaysPendingUntilItsLastAttemptThenIsGivenUp) {
    const int id = Schedule(kRtu, 0, 2);
    care.BetweenSteps(start);
    MarkFailed(0);
    EXPECT_EQ(channel.m_arrCommand.GetSize(), 1) << "SwitchCommand only records";
    care.BetweenSteps(start + TimeSpan(1));
    ASSERT_EQ(channel.m_arrCommand.GetSize(), 1);
    EXPECT_EQ(At(0)->m_nState, kCommandStateFailed);
    EXPECT_EQ(ledger.Get(id).failures, 1);

    MarkFailed(0);
    care.BetweenSteps(start + TimeSpan(61));
    EXPECT_EQ(channel.m_arrCommand.GetSize(), 0);
    EXPECT_EQ(ledger.Get(id).outcome, CommandOutcome::GivenUp);
    EXPECT_EQ(ledger.Get(id).sendCount, 2);
    EXPECT_EQ(status.failed.load(), 2u);
    EXPECT_EQ(status.givenUp.load(), 1u);
}

TEST_F(ChannelCommandsTest, AFailedCommandThatIsSentLaterIsNotGivenUp) {
    const int id = Schedule(kRtu, 0, 2);
    care.BetweenSteps(start);
    MarkFailed(0);
    care.BetweenSteps(start + TimeSpan(1));
    MarkSent(0, start + TimeSpan(60));
    care.BetweenSteps(start + TimeSpan(60));
    care.NoteAnswer(kRtu);
    care.BetweenSteps(start + TimeSpan(61));
    EXPECT_EQ(ledger.Get(id).outcome, CommandOutcome::Answered);
}

TEST_F(ChannelCommandsTest, ACommandTheChannelDestroysIsRemovedEmptyAndKeepsThatOutcome) {
    const int id = Schedule(kRtu, 0, 3, -1);
    care.BetweenSteps(start);
    {
        // What the channel does with an empty prepared payload: destroy, then remove.
        std::lock_guard<CriticalSection> lock(channel.m_csCommand);
        delete At(0);
        channel.m_arrCommand.RemoveAt(0);
    }
    EXPECT_EQ(ledger.Get(id).outcome, CommandOutcome::Open)
        << "the delete only records; the care after the step settles it";
    care.BetweenSteps(start + TimeSpan(1));
    EXPECT_EQ(ledger.Get(id).outcome, CommandOutcome::RemovedEmpty);
    EXPECT_FALSE(ledger.Settle(id, CommandOutcome::Answered, start, 0)) << "exactly one outcome";
    care.Drain(start + TimeSpan(2));
    EXPECT_EQ(ledger.Get(id).outcome, CommandOutcome::RemovedEmpty);
}

// Without a file to keep them in, the unsent ones are still pending, and the one on the line
// is interrupted: it was sent, and an operator reads "still pending" as never sent.
TEST_F(ChannelCommandsTest, AtTheEndEveryCommandLeftIsSettledAndFreed) {
    const int queued = Schedule(kRtu);
    const int sent = Schedule(kRtu);
    const int later = Schedule(kRtu, 100);
    care.BetweenSteps(start);
    MarkSent(1, start);
    care.BetweenSteps(start);
    care.Drain(start + TimeSpan(5));
    EXPECT_EQ(channel.m_arrCommand.GetSize(), 0);
    for (int id : {queued, later}) {
        EXPECT_EQ(ledger.Get(id).outcome, CommandOutcome::StillPending) << id;
    }
    EXPECT_EQ(ledger.Get(sent).outcome, CommandOutcome::Interrupted);
    EXPECT_EQ(ledger.Get(sent).sendCount, 1);
    EXPECT_FALSE(ledger.Get(later).queued);
    EXPECT_NE(DescribeOutcome(ledger.Get(later)).find("still pending (its time had not come)"),
              std::string::npos);
}

// A reload stops the channel: its commands go to the channel that serves their RTU now, as
// they stand, or settle once each.
TEST_F(ChannelCommandsTest, AtAReloadEachCommandMovesOnAsItStandsOrSettles) {
    const int queued = Schedule(kRtu);
    const int sent = Schedule(kRtu);
    const int later = Schedule(kRtu, 100);
    const int orphan = Schedule(kOtherRtu);
    care.BetweenSteps(start);
    MarkSent(1, start);
    care.BetweenSteps(start);
    ASSERT_TRUE(state->m_bBusy);

    CQVRAcqThread nextChannel;
    ChannelStatus nextStatus;
    ChannelCommands next(nextChannel, ledger, nextStatus, kReplyTimeout);
    const ChannelCommands::HandOverCount count = care.HandOver(
        [&next](int rtu) { return rtu == kRtu ? &next : nullptr; }, start + TimeSpan(2));
    EXPECT_EQ(count.moved, 2);
    EXPECT_EQ(count.cancelled, 1);
    EXPECT_EQ(count.interrupted, 1);
    EXPECT_EQ(channel.m_arrCommand.GetSize(), 0);
    EXPECT_TRUE(care.ScheduledTimes().empty());
    EXPECT_EQ(ledger.Get(sent).outcome, CommandOutcome::Interrupted);
    EXPECT_EQ(ledger.Get(orphan).outcome, CommandOutcome::Cancelled);
    EXPECT_FALSE(state->m_bBusy) << "nothing of the RTU is on a line any more";
    // The pending one is the same command on the new channel, its ledger entry untouched.
    ASSERT_EQ(nextChannel.m_arrCommand.GetSize(), 1);
    EXPECT_EQ(ledger.Get(queued).outcome, CommandOutcome::Open);
    EXPECT_EQ(ledger.Get(queued).queuedAt, start);
    EXPECT_EQ(nextChannel.m_arrCommand[0]->m_tmDue, start);
    EXPECT_EQ(next.ScheduledTimes(), std::vector<DateTime>{start + TimeSpan(100)});
    EXPECT_EQ(ledger.Get(later).outcome, CommandOutcome::Open);

    // The interrupted command's reply, when it comes, is its own: the moved one stays pending.
    const ChannelCommands::AnswerMatch match = next.NoteAnswer(kRtu, start + TimeSpan(3));
    EXPECT_EQ(match.ledgerId, sent);
    EXPECT_TRUE(match.late);
    next.BetweenSteps(start + TimeSpan(3));
    EXPECT_EQ(ledger.Get(sent).outcome, CommandOutcome::Interrupted);
    EXPECT_EQ(ledger.Get(queued).outcome, CommandOutcome::Open);
    next.Drain(start + TimeSpan(4));
}

class AnswerMatching : public ChannelCommandsTest {
protected:
    int Sent(const Text& phone, int offset) {
        CommandConfig c;
        c.rtu = kRtu;
        c.phone = phone;
        const int id = ledger.Open(c, "direct", "control socket");
        care.EnterNow(c, id, start);
        const int index = channel.m_arrCommand.GetSize() - 1;
        MarkSent(index, start + TimeSpan(offset));
        care.BetweenSteps(start + TimeSpan(offset));
        return id;
    }
};

// Two commands out for one RTU, the older one to a text address the RTU does not answer to:
// its reply is the younger one's, and a second reply answers nothing.
TEST_F(AnswerMatching, ADirectReplySettlesTheCommandSentToTheRtusOwnTextAddress) {
    care.KnowTextAddress(kRtu, "55");
    const int stray = Sent("77", 1);
    const int good = Sent("55", 2);

    const ChannelCommands::AnswerMatch m = care.NoteAnswer(kRtu);
    EXPECT_EQ(m.ledgerId, good);
    EXPECT_FALSE(m.late);
    care.BetweenSteps(start + TimeSpan(3));
    EXPECT_EQ(ledger.Get(good).outcome, CommandOutcome::Answered);
    EXPECT_EQ(ledger.Get(stray).outcome, CommandOutcome::Open);
    EXPECT_EQ(status.unmatchedReplies.load(), 0u);

    EXPECT_EQ(care.NoteAnswer(kRtu).ledgerId, 0) << "the stray one is nobody's to answer";
    EXPECT_EQ(status.unmatchedReplies.load(), 1u);
    care.BetweenSteps(start + TimeSpan(kReplyTimeout + 1));
    EXPECT_EQ(ledger.Get(stray).outcome, CommandOutcome::Unanswered);
}

TEST_F(AnswerMatching, EachReplyOfOneStepTakesItsOwnCommandAndAReplyWithNoneIsCounted) {
    EXPECT_EQ(care.NoteAnswer(kRtu).ledgerId, 0) << "nothing sent yet";
    EXPECT_EQ(status.unmatchedReplies.load(), 1u);

    const int first = Sent("55", 1);
    const int second = Sent("56", 2);  // no text address known: any of the RTU's
    EXPECT_EQ(care.NoteAnswer(kRtu).ledgerId, first);
    EXPECT_EQ(care.NoteAnswer(kRtu).ledgerId, second);
    EXPECT_EQ(care.NoteAnswer(kRtu).ledgerId, 0);
    care.BetweenSteps(start + TimeSpan(3));
    EXPECT_EQ(ledger.Get(first).outcome, CommandOutcome::Answered);
    EXPECT_EQ(ledger.Get(second).outcome, CommandOutcome::Answered);
    EXPECT_EQ(status.unmatchedReplies.load(), 2u);
}

// In dial mode every frame carries the RTU's two-byte address: the text is only the number
// dialled.
TEST_F(AnswerMatching, InDialModeTheTwoByteAddressMatchesWhateverNumberWasDialled) {
    status.dialPort = 3;
    care.KnowTextAddress(kRtu, "55");
    const int id = Sent("5551234", 1);
    EXPECT_EQ(care.NoteAnswer(kRtu).ledgerId, id);
}

// A command interrupted at the last stop may still get its reply: while it can, that reply is
// its own, never the newer command's, and its outcome stays.
TEST_F(AnswerMatching, AReplyOwedFromBeforeARestartIsTakenByTheInterruptedCommand) {
    CommandConfig a;
    a.rtu = kRtu;
    a.phone = "55";
    const int interrupted = 41;
    care.OweReply(interrupted, a, start - TimeSpan(1));
    const int fresh = Sent("55", 1);

    const ChannelCommands::AnswerMatch m = care.NoteAnswer(kRtu, start + TimeSpan(2));
    EXPECT_EQ(m.ledgerId, interrupted);
    EXPECT_TRUE(m.late);
    care.BetweenSteps(start + TimeSpan(2));
    EXPECT_EQ(ledger.Get(fresh).outcome, CommandOutcome::Open);
    EXPECT_EQ(care.NoteAnswer(kRtu, start + TimeSpan(3)).ledgerId, fresh) << "its own reply";

    // Once the reply timeout has passed since its frame, nothing is owed any more.
    care.OweReply(interrupted + 1, a, start);
    const int later = Sent("55", 4);
    EXPECT_EQ(care.NoteAnswer(kRtu, start + TimeSpan(kReplyTimeout)).ledgerId, later);
    // Nor to a text address the RTU does not answer to.
    care.KnowTextAddress(kRtu, "55");
    CommandConfig stray = a;
    stray.phone = "77";
    care.OweReply(interrupted + 2, stray, start + TimeSpan(4));
    const int last = Sent("55", 5);
    EXPECT_EQ(care.NoteAnswer(kRtu, start + TimeSpan(6)).ledgerId, last);
}

}  // namespace
