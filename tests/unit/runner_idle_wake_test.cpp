// Waking idle channels for their scheduled commands: the schedule of moments, and an idle
// channel woken at its moment entering the command at once.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "channels/ChannelCommands.h"
#include "channels/ChannelStatus.h"
#include "channels/WakeSchedule.h"
#include "host/AcqThread.h"
#include "ledger/CommandLedger.h"
#include "tests/support/EventLog.h"
#include "tests/support/FakeClock.h"
#include "tests/support/InputSignal.h"
#include "tests/support/MemoryPort.h"
#include "tests/support/StoreReset.h"

using namespace qvr::runner;

namespace {

TEST(WakeSchedule, TakesEachDueChannelOnceAndKeepsTheLaterMoments) {
    const DateTime t0 = At(2024, 5, 1, 12, 0, 0);
    WakeSchedule schedule;
    schedule.Add(t0 + TimeSpan(5), 2);
    schedule.Add(t0 + TimeSpan(0), 1);
    schedule.Add(t0 + TimeSpan(5), 0);
    schedule.Add(t0 + TimeSpan(3), 2);
    schedule.Add(t0 + TimeSpan(9), 1);

    struct Step {
        int at;
        std::vector<int> due;
    };
    const Step steps[] = {
        {-1, {}},     // before the first moment
        {0, {1}},     // its moment exactly
        {0, {}},      // taken already
        {5, {0, 2}},  // 3 and 5 of channel 2 in one, once
        {8, {}},      //
        {60, {1}},    // a moment passed long ago still wakes
        {61, {}},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(schedule.TakeDue(t0 + TimeSpan(s.at)), s.due) << "at +" << s.at;
    }
    EXPECT_TRUE(schedule.Empty());
}

// A channel whose steps only count; its port stands open on an input that never comes.
class QuietChannel : public CQVRAcqThread {
public:
    explicit QuietChannel(EventLog& log) : m_log(log) {}
    void SingleStep() override { m_log.Add("step"); }

private:
    EventLog& m_log;
};

TEST(IdleChannelWake, AWokenIdleChannelEntersItsCommandAtItsMoment) {
    StoreReset reset;
    InstalledFakeClock clock;
    const DateTime start = clock.Now();
    InputSignal input;  // never raised
    ASSERT_TRUE(input.Valid());

    EventLog log;
    QuietChannel channel(log);
    AttachMemoryPort(channel).SetInputWaitable(input.Waitable());
    channel.ReOpenComm();
    ASSERT_NE(channel.m_hComm, -1);
    channel.SetTickMs(60 * 1000);
    channel.SetIdleWaitMs(CQVRAcqThread::kWaitUntilWoken);  // as the runner sets it

    CommandLedger ledger;
    ChannelStatus status;
    ChannelCommands care(channel, ledger, status, 30);
    CommandConfig command;
    command.rtu = 7;
    const int id = ledger.Open(command, "direct", "configuration");
    care.Schedule(command, id, start + TimeSpan(5));
    WakeSchedule wakeups;
    wakeups.Add(start + TimeSpan(5), 0);

    int hooks = 0;
    channel.SetBetweenSteps([&] {
        care.BetweenSteps(DateTime::Now());
        log.Add("hook" + std::to_string(++hooks));
    });
    std::thread runner([&] { channel.Run(); });
    ASSERT_TRUE(log.WaitFor("hook1", std::chrono::seconds(10)));
    EXPECT_TRUE(wakeups.TakeDue(clock.Now()).empty());

    clock.Step(5);
    for (int index : wakeups.TakeDue(clock.Now())) {
        EXPECT_EQ(index, 0);
        channel.Wake();
    }
    const bool woken = log.WaitFor("hook2", std::chrono::seconds(10));
    channel.RequestStop();
    runner.join();
    EXPECT_TRUE(woken) << "the idle channel was not woken";
    EXPECT_EQ(channel.m_arrCommand.GetSize(), 1);
    EXPECT_TRUE(ledger.Get(id).queued);
    care.Drain(clock.Now());
}

}  // namespace
