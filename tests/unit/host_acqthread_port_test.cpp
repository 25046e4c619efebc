/*
 * Drives a CQVRAcqThread over an in-memory port and checks how it opens, loses and reopens that
 * port, moves bytes through it and runs its loop. ReOpenComm sets m_hComm to the port's handle,
 * here 42, and reads, writes and state queries return 0 while it is -1. A device reported as gone
 * closes the port from inside any of those three calls, and the event sink hears of an outage at
 * its start and its end. The loop tests replace SingleStep with a counter, run the loop mostly on
 * a second thread, and must stop and join it before the channel goes away.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "host/AcqThread.h"
#include "host/Command.h"
#include "host/SystemError.h"
#include "tests/support/EventLog.h"
#include "tests/support/FailedCommandRecorder.h"
#include "tests/support/FakeClock.h"
#include "tests/support/InputSignal.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryPort.h"
#include "tests/support/RecordingPortEvents.h"
#include "tests/support/ScriptedRelay.h"

namespace {

// An empty array returns early so that its data pointer is not used. The explicit length keeps
// zero bytes in the text.
std::string Contents(const CExByteArray& a) {
    return a.m_nSize == 0 ? std::string()
                          : std::string(reinterpret_cast<const char*>(a.m_pData),
                                        static_cast<std::size_t>(a.m_nSize));
}

class AcqThreadPort : public ::testing::Test {
protected:
    // The port reference is bound from a call that needs the finished channel, so channel has to
    // stay declared before port.
    AcqThreadPort() : port(AttachMemoryPort(channel, 42)) {
        channel.m_nPort = 4;
        channel.SetPortEventSink(&events);
        // With no interval, each reopen of a closed port is tried at once, and these tests need no
        // clock.
        channel.SetReopenIntervalMs(0);
    }
    void Open() {
        channel.ReOpenComm();
        ASSERT_EQ(channel.m_hComm, 42);
    }

    CQVRAcqThread channel;
    MemoryPort& port;
    RecordingPortEvents events;
};

// A reopen on an open port does not reach the port, so the count stays at 1. Closing on request is
// no outage and raises no event.
TEST_F(AcqThreadPort, StartsClosedAndOpensOnlyWhenClosed) {
    EXPECT_EQ(channel.m_hComm, -1);
    channel.ReOpenComm();
    EXPECT_EQ(channel.m_hComm, 42);
    channel.ReOpenComm();
    EXPECT_EQ(port.OpenCalls(), 1);
    channel.CloseComm();
    EXPECT_EQ(channel.m_hComm, -1);
    EXPECT_FALSE(port.IsOpen());
    channel.ReOpenComm();
    EXPECT_EQ(port.OpenCalls(), 2);
    EXPECT_TRUE(events.Events().empty());  // no outage happened
}

// Without an attached port the calls must fail quietly: the handle stays -1 and each operation
// returns 0.
TEST(AcqThreadNoPort, StaysClosedAndEveryPortOperationFails) {
    CQVRAcqThread channel;
    channel.ReOpenComm();
    EXPECT_EQ(channel.m_hComm, -1);
    CExByteArray buffer;
    EXPECT_EQ(channel.ReceiveFromComm(buffer), 0);
    const std::uint8_t b[] = {1};
    EXPECT_EQ(channel.WriteToComm(b, 1), 0);
    std::uint32_t e = 9, p = 9;
    EXPECT_EQ(channel.GetCommChState(&e, &p), 0);
}

// A channel's port follows the reopen policy: a failed open is tried again an interval later
// on the host clock's monotonic reading (a second unless set), counted from the last failed
// attempt, and not before.
struct ReopenCase {
    const char* what;
    int intervalMs;  // 0: not set
    int failures;    // opens that fail before one succeeds
    // Each: the clock moved on by this much, then a reopen; the open attempts made so far.
    std::vector<std::pair<std::int64_t, int>> steps;
};

// In the first case the opens at 0 ms and 1000 ms fail and the one at 2000 ms succeeds. The tries
// at 999 ms and 1999 ms are too early, and the last step finds the port open. The second case
// waits from 0 to 60000 ms in the same way.
const ReopenCase kReopenCases[] = {
    {"a second by default, from the last failure",
     0,
     2,
     {{0, 1}, {0, 1}, {999, 1}, {1, 2}, {999, 2}, {1, 3}, {0, 3}}},
    {"a set interval replaces the second", 60 * 1000, 1, {{0, 1}, {59 * 1000, 1}, {1000, 2}}},
};

TEST(AcqThreadReopen, AFailedOpenIsRetriedAnIntervalLaterOnTheHostClock) {
    for (const ReopenCase& c : kReopenCases) {
        // The channel is not handed this clock; it stands in as the host clock while it lives.
        // Clock and channel are new for each case, so no failure time carries over.
        SteppedMonotonicClock clock;
        CQVRAcqThread channel;
        MemoryPort& port = AttachMemoryPort(channel, 42);
        // Leaves the channel's own default in force for the first case.
        if (c.intervalMs != 0) {
            channel.SetReopenIntervalMs(c.intervalMs);
        }
        port.FailNextOpens(c.failures);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            clock.ms += c.steps[i].first;
            channel.ReOpenComm();
            EXPECT_EQ(port.OpenCalls(), c.steps[i].second) << c.what << ", step " << i;
        }
        EXPECT_EQ(channel.m_hComm, 42) << c.what;
    }
}

// A port lost under a read was open a moment ago: its first reopen is tried at once.
TEST(AcqThreadReopen, ALostPortIsTriedAgainAtOnce) {
    SteppedMonotonicClock clock;
    CQVRAcqThread channel;
    MemoryPort& port = AttachMemoryPort(channel, 42);
    channel.ReOpenComm();
    port.QueueReadFailure(PortError::Gone, 5);
    CExByteArray buffer;
    EXPECT_EQ(channel.ReceiveFromComm(buffer), 0);
    EXPECT_EQ(channel.m_hComm, -1);
    channel.ReOpenComm();
    EXPECT_EQ(port.OpenCalls(), 2);
    EXPECT_EQ(channel.m_hComm, 42);
}

// A port that has not been open yet is "not present" rather than lost; once it has been
// open, an outage is a loss and its end a reopening.
TEST_F(AcqThreadPort, AnOutageIsReportedOnceWhenItStartsAndOnceWhenItEnds) {
    port.FailNextOpens(3, PortError::NotFound, 2);
    for (int i = 0; i < 4; ++i) {
        channel.ReOpenComm();
    }
    EXPECT_EQ(channel.m_hComm, 42);
    EXPECT_EQ(port.OpenCalls(), 4);
    // A copy of the events so far, so later ones do not change it.
    const auto first = events.Events();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].kind, PortEvent::Kind::NotPresent);
    EXPECT_EQ(first[0].of, PortEvent::Of::ChannelPort);
    EXPECT_EQ(first[0].channel, &channel);
    EXPECT_EQ(first[0].port, 4);
    EXPECT_EQ(first[0].device, "mem0");
    EXPECT_NE(first[0].reason.find("no such device"), std::string::npos) << first[0].reason;
    // The system's own code (2: ENOENT on POSIX, ERROR_FILE_NOT_FOUND on Windows) is named.
    EXPECT_NE(first[0].reason.find(DescribeSystemError(2)), std::string::npos) << first[0].reason;
    EXPECT_EQ(first[1].kind, PortEvent::Kind::Opened);

    // The device goes away under a read, then fails to come back twice.
    port.QueueReadFailure(PortError::Gone, 5);
    CExByteArray buffer;
    EXPECT_EQ(channel.ReceiveFromComm(buffer), 0);
    port.FailNextOpens(2);
    for (int i = 0; i < 3; ++i) {
        channel.ReOpenComm();
    }
    EXPECT_EQ(channel.m_hComm, 42);
    EXPECT_EQ(events.LostCount(), 1);
    EXPECT_EQ(events.ReopenedCount(), 1);
    const auto all = events.Events();
    // In all: not present, opened, lost, reopened. The last one is Reopened and not Opened because
    // the port had been open before.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2].kind, PortEvent::Kind::Lost);
    // The reason joins the kind of error with the system's text for the code passed to the failed
    // read.
    EXPECT_NE(all[2].reason.find("device gone (" + DescribeSystemError(5) + ")"), std::string::npos)
        << all[2].reason;
    EXPECT_EQ(all[3].kind, PortEvent::Kind::Reopened);
}

// The error of the first failed open picks the event: busy gives Unavailable where not found gives
// NotPresent. The port was not open before, so the success that follows is Opened.
TEST_F(AcqThreadPort, APortHeldElsewhereBeforeItsFirstOpenIsUnavailableNotAbsent) {
    port.FailNextOpens(1, PortError::Busy, 11);
    channel.ReOpenComm();
    channel.ReOpenComm();
    const auto seen = events.Events();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, PortEvent::Kind::Unavailable);
    EXPECT_EQ(seen[0].reason, "held by another program");
    EXPECT_EQ(seen[1].kind, PortEvent::Kind::Opened);
}

// The bytes already in the buffer must survive, since a frame may arrive over several reads.
TEST_F(AcqThreadPort, ReceiveAppendsWhatThePortHolds) {
    Open();
    CExByteArray buffer;
    const std::uint8_t old[] = {'x', 'y'};
    buffer.Add(old, 2);
    port.QueueRead(Text("abc"));
    EXPECT_NE(channel.ReceiveFromComm(buffer), 0);
    EXPECT_EQ(Contents(buffer), "xyabc");
    // Nothing new is still a successful read.
    EXPECT_NE(channel.ReceiveFromComm(buffer), 0);
    EXPECT_EQ(Contents(buffer), "xyabc");
}

// An I/O error is treated as passing: the read returns 0, the port stays open and no event is
// raised. Only a gone device closes the port.
TEST_F(AcqThreadPort, AFailedReadAppendsNothingAndOnlyAGoneDeviceClosesThePort) {
    Open();
    CExByteArray buffer;
    port.QueueReadFailure(PortError::Io, 22);
    EXPECT_EQ(channel.ReceiveFromComm(buffer), 0);
    EXPECT_EQ(buffer.m_nSize, 0);
    EXPECT_EQ(channel.m_hComm, 42);
    EXPECT_TRUE(events.Events().empty());

    port.QueueReadFailure(PortError::Gone, 5);
    // Queued behind the failure, so these bytes wait in the port through the closing and are read
    // after the reopen.
    port.QueueRead(Text("later"));
    EXPECT_EQ(channel.ReceiveFromComm(buffer), 0);
    EXPECT_EQ(buffer.m_nSize, 0);
    EXPECT_EQ(channel.m_hComm, -1);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(events.LostCount(), 1);

    EXPECT_EQ(channel.ReceiveFromComm(buffer), 0);  // closed: no read at all
    // Three receives but two reads: the one on the closed channel did not reach the port.
    EXPECT_EQ(port.ReadCalls(), 2);
    channel.ReOpenComm();
    EXPECT_NE(channel.ReceiveFromComm(buffer), 0);
    EXPECT_EQ(Contents(buffer), "later");
}

// Each call becomes one entry in the port's list, so a frame is neither split nor joined with the
// next one.
TEST_F(AcqThreadPort, WritesGoOutAsOneBufferEach) {
    EXPECT_EQ(channel.WriteToComm(HexBytes("10 01").data(), 2), 0);  // closed
    EXPECT_TRUE(port.Writes().empty());
    Open();
    const ByteBuffer frame = HexBytes("10 01 41 2F 10 03");
    const ByteBuffer wake = HexBytes("FE FE FE");
    EXPECT_NE(channel.WriteToComm(frame.data(), static_cast<int>(frame.size())), 0);
    EXPECT_NE(channel.WriteToComm(wake.data(), static_cast<int>(wake.size())), 0);
    EXPECT_EQ(port.Writes(), (std::vector<ByteBuffer>{frame, wake}));
    // A negative length and a null buffer are turned away before the port sees them; the list
    // stays at two.
    EXPECT_EQ(channel.WriteToComm(frame.data(), -1), 0);
    EXPECT_EQ(channel.WriteToComm(nullptr, 3), 0);
    EXPECT_EQ(port.Writes().size(), 2u);
}

// Writes follow the same rule as reads: after an I/O error the next write goes through on the
// still open port, while a gone device closes it and counts as lost.
TEST_F(AcqThreadPort, AFailedWriteReturnsZeroAndAGoneDeviceClosesThePort) {
    Open();
    const ByteBuffer frame = HexBytes("10 01 10 03");
    port.FailNextWrites(1, PortError::Io, 5);
    EXPECT_EQ(channel.WriteToComm(frame.data(), 4), 0);
    EXPECT_EQ(channel.m_hComm, 42);
    EXPECT_NE(channel.WriteToComm(frame.data(), 4), 0);

    port.FailNextWrites(1, PortError::Gone, 6);
    EXPECT_EQ(channel.WriteToComm(frame.data(), 4), 0);
    EXPECT_EQ(channel.m_hComm, -1);
    EXPECT_EQ(events.LostCount(), 1);
    EXPECT_EQ(port.WriteOutcomes(), (std::vector<bool>{false, true, false}));
}

// The 77s are markers. A failed query must leave both words alone, so a caller has to look at the
// return value before it uses them.
TEST_F(AcqThreadPort, CommStateIsZeroWhileClosedAndThePortsWordsWhenOpen) {
    std::uint32_t errors = 77, pending = 77;
    port.SetOutputState(0, 0);
    EXPECT_EQ(channel.GetCommChState(&errors, &pending), 0);
    EXPECT_EQ(errors, 77u);
    EXPECT_EQ(pending, 77u);

    Open();
    EXPECT_NE(channel.GetCommChState(&errors, &pending), 0);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(pending, 0u);
    port.SetOutputState(4, 1);
    EXPECT_NE(channel.GetCommChState(&errors, &pending), 0);
    EXPECT_EQ(errors, 4u);
    EXPECT_EQ(pending, 1u);

    // A state query can also discover that the device is gone, and it closes the port just as a
    // read or write does.
    port.SetOutputStateError(PortError::Gone, 5);
    EXPECT_EQ(channel.GetCommChState(&errors, &pending), 0);
    EXPECT_EQ(channel.m_hComm, -1);
}

TEST(AcqThreadServices, LogRelayAndFailedCommandsGoThroughTheirSinks) {
    CQVRAcqThread channel;
    // The dial pass treats this same -1 as a dial port that does not exist.
    EXPECT_EQ(channel.AddRelayString(2, "ATD123;\r"), -1);  // no relay

    LogCapture log;
    ScriptedRelay relay;
    FailedCommandRecorder failed;
    channel.SetLogSink(&log);
    channel.SetRelay(&relay);
    channel.SetFailedCommandSink(&failed);

    // The first argument selects the kind of line: 1 for the channel, 2 for the RTU whose number
    // follows.
    channel.ReportMsg(1, 0, 2, "channel text");
    channel.ReportMsg(2, 17, 2, "rtu text");
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(log.ChannelTexts(), StringList{"channel text"});
    ASSERT_EQ(log.RtuLines().size(), 1u);
    EXPECT_EQ(log.RtuLines()[0].id, 17);
    EXPECT_EQ(log.RtuLines()[0].level, 2);
    EXPECT_EQ(log.RtuLines()[0].channel, &channel);

    // Holds for one call; the next one falls back to the relay's default of 0.
    relay.QueueResult(1);
    EXPECT_EQ(channel.AddRelayString(2, "ATDT555\r"), 1);
    EXPECT_EQ(channel.AddRelayString(3, "ATD7;\r"), 0);
    ASSERT_EQ(relay.Calls().size(), 2u);
    EXPECT_EQ(relay.Calls()[0].port, 2);
    EXPECT_EQ(relay.Calls()[0].text, "ATDT555\r");
    EXPECT_EQ(relay.Calls()[1].channel, &channel);

    CQVRCommand command;
    command.m_nState = kCommandStateFailed;
    channel.SwitchCommand(&command);
    // Changed after the call on purpose: the recorder must have noted the state at the time it was
    // told, not read it later through the pointer.
    command.m_nState = 0;
    ASSERT_EQ(failed.Calls().size(), 1u);
    EXPECT_EQ(failed.Calls()[0].command, &command);
    EXPECT_EQ(failed.Calls()[0].stateAtCall, kCommandStateFailed);
}

// A port that notes its closing in an event log the test keeps.
class NotingPort : public MemoryPort {
public:
    explicit NotingPort(EventLog& log) : m_log(log) {}
    // Notes the call before the base class closes, and so also records a close of a port that is
    // not open.
    void Close() override {
        m_log.Add("close");
        MemoryPort::Close();
    }

private:
    // Not owned. The log has to outlive the port, which is why the test declares it before the
    // channel.
    EventLog& m_log;
};

TEST(AcqThreadLifetime, TheDestructorClosesThePort) {
    EventLog log;
    auto channel = std::make_unique<CQVRAcqThread>();
    channel->AttachPort(std::make_unique<NotingPort>(log));
    channel->ReOpenComm();
    ASSERT_NE(channel->m_hComm, -1);
    // Drops anything noted so far, so a "close" found below must come from the destructor.
    log.Clear();
    channel.reset();
    // Asks for at least one close, not for exactly one.
    EXPECT_GE(log.IndexOf("close"), 0);
}

// ---- The channel loop ----

class CountingChannel : public CQVRAcqThread {
public:
    explicit CountingChannel(EventLog& log) : m_log(log) {}
    void SingleStep() override {
        ++steps;
        m_log.Add("step" + std::to_string(steps));
    }
    // Written on the thread that runs the loop, so a test with a second thread reads it only after
    // the join.
    int steps = 0;

private:
    EventLog& m_log;
};

// The hook runs after each step. A stop requested in the third hook ends the loop before a fourth
// step, and all of it happens on the test's own thread.
TEST(AcqThreadRun, StepsThenRunsTheHookUntilStopped) {
    EventLog log;
    CountingChannel channel(log);
    channel.SetTickMs(1);
    int hooks = 0;
    channel.SetBetweenSteps([&] {
        ++hooks;
        log.Add("hook" + std::to_string(hooks));
        if (hooks == 3) {
            channel.RequestStop();
        }
    });
    EXPECT_EQ(channel.Run(), 0);
    EXPECT_EQ(log.Events(), (StringList{"step1", "hook1", "step2", "hook2", "step3", "hook3"}));
}

// As the input stays pending, every wait ends at once. Three steps need two waits, which would
// take two minutes by the tick alone and so miss the 10 s bound.
TEST(AcqThreadRun, InputOnThePortEndsTheWaitBeforeTheTick) {
    InputSignal input;
    ASSERT_TRUE(input.Put());  // stays pending: nothing drains it

    EventLog log;
    CountingChannel channel(log);
    MemoryPort& port = AttachMemoryPort(channel);
    port.SetInputWaitable(input.Waitable());
    channel.ReOpenComm();
    channel.SetTickMs(60 * 1000);
    std::thread runner([&] { channel.Run(); });
    // Kept in a variable and checked after the join: leaving the test early with a thread still
    // joinable would end the whole program.
    const bool reached = log.WaitFor("step3", std::chrono::seconds(10));
    channel.RequestStop();
    runner.join();
    EXPECT_TRUE(reached) << "the loop waited out the tick although input was there";
}

TEST(AcqThreadRun, AStopRequestEndsALongWait) {
    EventLog log;
    CountingChannel channel(log);
    channel.SetTickMs(60 * 1000);
    // A second log tells when Run has returned, because a plain join has no time limit and could
    // not show that the stop came too late.
    EventLog done;
    std::thread runner([&] {
        channel.Run();
        done.Add("returned");
    });
    ASSERT_TRUE(log.WaitFor("step1", std::chrono::seconds(10)));
    channel.RequestStop();
    const bool returned = done.WaitFor("returned", std::chrono::seconds(10));
    runner.join();
    EXPECT_TRUE(returned);
    // The stop ends the wait without one more step; a loop that stepped first and then looked at
    // the request would give 2.
    EXPECT_EQ(channel.steps, 1);
}

}  // namespace
