// The channel loop's wait between steps: it ends at once on Wake(), RequestStop() and input;
// the longer idle wait applies only while the channel is idle, and a closed port with nothing
// pending waits for its next reopen attempt.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "host/AcqThread.h"
#include "host/Command.h"
#include "tests/support/EventLog.h"
#include "tests/support/InputSignal.h"
#include "tests/support/MemoryPort.h"

namespace {

// Far longer than any bound below: a test that waits one out has failed.
constexpr int kLongMs = 60 * 1000;
constexpr int kShortMs = 5;
constexpr auto kBound = std::chrono::seconds(10);

// Counts its steps; each step takes what the pipe holds, as a receive would, and, when told
// to, first tries to reopen a closed port, as the channel's step does.
class StepCounter : public CQVRAcqThread {
public:
    StepCounter(EventLog& log, InputSignal& pipe) : m_log(log), m_pipe(pipe) {}
    void SingleStep() override {
        if (reopenInStep && m_hComm == -1) {
            ReOpenComm();
        }
        m_pipe.Drain();
        ++steps;
        m_log.Add("step" + std::to_string(steps));
        if (stepHook) {
            stepHook(steps);
        }
    }
    int steps = 0;
    bool reopenInStep = false;
    std::function<void(int)> stepHook;

private:
    EventLog& m_log;
    InputSignal& m_pipe;
};

class ChannelLoopWait : public ::testing::Test {
protected:
    ChannelLoopWait() : channel(log, pipe), port(AttachMemoryPort(channel)) {
        port.SetInputWaitable(pipe.Waitable());
        channel.SetTickMs(kLongMs);
        channel.SetIdleWaitMs(kLongMs);
    }
    ~ChannelLoopWait() override {
        channel.RequestStop();
        if (runner.joinable()) {
            runner.join();
        }
        for (int i = channel.m_arrCommand.GetSize() - 1; i >= 0; --i) {
            delete channel.m_arrCommand[i];
            channel.m_arrCommand.RemoveAt(i);
        }
    }
    void OpenPort() {
        channel.ReOpenComm();
        ASSERT_NE(channel.m_hComm, -1);
    }
    void Start() {
        runner = std::thread([this] { channel.Run(); });
    }
    bool ReachedStep(int n) { return log.WaitFor("step" + std::to_string(n), kBound); }
    int StepsLogged() const { return static_cast<int>(log.Events().size()); }
    // Stops the loop and waits for Run to return; false when it did not within the bound.
    bool StopAndJoin() {
        auto returned = std::async(std::launch::async, [this] { runner.join(); });
        channel.RequestStop();
        return returned.wait_for(kBound) == std::future_status::ready;
    }

    InputSignal pipe;
    EventLog log;
    StepCounter channel;
    MemoryPort& port;
    std::thread runner;
};

TEST_F(ChannelLoopWait, EachWakeEndsOneIdleWaitWithOneStep) {
    ASSERT_TRUE(pipe.Valid());
    OpenPort();
    Start();
    ASSERT_TRUE(ReachedStep(1));
    constexpr int kWakes = 5;
    for (int n = 1; n <= kWakes; ++n) {
        channel.Wake();
        ASSERT_TRUE(ReachedStep(n + 1)) << "wake " << n << " did not end the wait";
    }
    ASSERT_TRUE(StopAndJoin());
    EXPECT_EQ(channel.steps, kWakes + 1) << "a step ran without input or a wake";
}

TEST_F(ChannelLoopWait, AWakeDuringAStepEndsTheNextWait) {
    ASSERT_TRUE(pipe.Valid());
    OpenPort();
    std::promise<void> inStep;
    std::promise<void> release;
    auto released = release.get_future();
    channel.stepHook = [&](int step) {
        if (step == 1) {
            inStep.set_value();
            released.wait();
        }
    };
    Start();
    inStep.get_future().wait();
    channel.Wake();  // nobody waits yet
    release.set_value();
    EXPECT_TRUE(ReachedStep(2)) << "the wake given during the step was lost";
    ASSERT_TRUE(StopAndJoin());
    EXPECT_EQ(channel.steps, 2);
}

TEST_F(ChannelLoopWait, InputEndsAnIdleWait) {
    ASSERT_TRUE(pipe.Valid());
    OpenPort();
    Start();
    ASSERT_TRUE(ReachedStep(1));
    for (int n = 2; n <= 4; ++n) {
        ASSERT_TRUE(pipe.Put());
        ASSERT_TRUE(ReachedStep(n)) << "input " << n - 1 << " did not end the wait";
    }
    ASSERT_TRUE(StopAndJoin());
    EXPECT_EQ(channel.steps, 4);
}

TEST_F(ChannelLoopWait, AStopRequestEndsAnIdleWaitWithoutAnotherStep) {
    ASSERT_TRUE(pipe.Valid());
    OpenPort();
    Start();
    ASSERT_TRUE(ReachedStep(1));
    EXPECT_TRUE(StopAndJoin()) << "Run went on waiting after the stop request";
    EXPECT_EQ(channel.steps, 1);
}

TEST_F(ChannelLoopWait, AStopRequestedBeforeTheWaitEndsItAtOnce) {
    ASSERT_TRUE(pipe.Valid());
    OpenPort();
    channel.stepHook = [&](int) { channel.RequestStop(); };
    Start();
    auto returned = std::async(std::launch::async, [this] { runner.join(); });
    EXPECT_EQ(returned.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(channel.steps, 1);
}

// With no limit on the idle wait, time alone never ends it: a loop that still woke by the
// short tick would take dozens of steps in the pause.
TEST_F(ChannelLoopWait, WithoutLimitAnIdleChannelStepsOnlyForInputOrAWake) {
    ASSERT_TRUE(pipe.Valid());
    channel.SetTickMs(kShortMs);
    channel.SetIdleWaitMs(CQVRAcqThread::kWaitUntilWoken);
    OpenPort();
    Start();
    ASSERT_TRUE(ReachedStep(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(StepsLogged(), 1) << "an idle channel stepped without input or a wake";
    channel.Wake();
    ASSERT_TRUE(ReachedStep(2));
    ASSERT_TRUE(pipe.Put());
    ASSERT_TRUE(ReachedStep(3));
    ASSERT_TRUE(StopAndJoin());
    EXPECT_EQ(channel.steps, 3);
}

// A port that fails to open, with nothing pending: each step tries a reopen, and the loop
// sleeps until the next attempt is allowed instead of stepping every (much shorter) tick.
TEST_F(ChannelLoopWait, AClosedPortStepsOnlyWhenItsReopenIsDue) {
    constexpr int kReopenMs = 100;
    channel.SetTickMs(1);
    channel.SetIdleWaitMs(CQVRAcqThread::kWaitUntilWoken);
    channel.SetReopenIntervalMs(kReopenMs);
    channel.reopenInStep = true;
    port.FailNextOpens(1000000);
    Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * kReopenMs));
    ASSERT_TRUE(StopAndJoin());
    const int opens = port.OpenCalls();
    EXPECT_GE(opens, 3) << "the reopen was not retried";
    // Each step but the ones a stop or a late wake-up adds tried to reopen.
    EXPECT_LE(channel.steps, opens + 2) << "steps without a reopen due";
    EXPECT_EQ(channel.m_hComm, -1);
}

// Which wait the loop takes. Each case makes the wait it must take short and the other one
// long, and expects steps to keep coming: the wrong choice waits a minute.
enum class Setting {
    Idle,
    CommandPending,
    PortClosed,
    ListHeldElsewhere,
    PortWithoutDescriptor,
    PortFailedToOpen,
    PortFailedToOpenCommandPending,
};

struct WaitCase {
    const char* name;
    Setting setting;
    bool idleWaitApplies;
};

void PrintTo(const WaitCase& c, std::ostream* os) {
    *os << c.name;
}

class ChannelLoopWaitChoice : public ChannelLoopWait,
                              public ::testing::WithParamInterface<WaitCase> {};

TEST_P(ChannelLoopWaitChoice, TakesTheIdleWaitOnlyWhileIdle) {
    const WaitCase& c = GetParam();
    ASSERT_TRUE(pipe.Valid());
    channel.SetTickMs(c.idleWaitApplies ? kLongMs : kShortMs);
    channel.SetIdleWaitMs(c.idleWaitApplies ? kShortMs : kLongMs);
    const bool failedOpen = c.setting == Setting::PortFailedToOpen ||
                            c.setting == Setting::PortFailedToOpenCommandPending;
    if (failedOpen) {
        channel.SetReopenIntervalMs(kLongMs);
        port.FailNextOpens(1);
        channel.ReOpenComm();
        ASSERT_EQ(channel.m_hComm, -1);
    } else if (c.setting != Setting::PortClosed) {
        OpenPort();
    }
    if (c.setting == Setting::CommandPending ||
        c.setting == Setting::PortFailedToOpenCommandPending) {
        channel.m_arrCommand.Add(new CQVRCommand);
    }
    if (c.setting == Setting::PortWithoutDescriptor) {
        port.SetInputWaitable(-1);
    }
    std::promise<void> stopHolding;
    std::promise<void> holding;
    std::thread holder;
    if (c.setting == Setting::ListHeldElsewhere) {
        holder = std::thread([&] {
            std::lock_guard<CriticalSection> lock(channel.m_csCommand);
            holding.set_value();
            stopHolding.get_future().wait();
        });
        holding.get_future().wait();
    }
    Start();
    const bool stepping = ReachedStep(4);
    if (holder.joinable()) {
        stopHolding.set_value();
        holder.join();
    }
    ASSERT_TRUE(StopAndJoin());
    EXPECT_TRUE(stepping) << "the loop took the " << (c.idleWaitApplies ? "tick" : "idle wait");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelLoopWaitChoice,
    ::testing::Values(WaitCase{"PortOpenNothingPending", Setting::Idle, true},
                      WaitCase{"CommandPending", Setting::CommandPending, false},
                      WaitCase{"PortClosed", Setting::PortClosed, false},
                      WaitCase{"ListHeldByAnotherThread", Setting::ListHeldElsewhere, false},
                      WaitCase{"PortThatCannotTellOfInput", Setting::PortWithoutDescriptor, false},
                      // Its reopen is a minute away: the idle wait bounds the wait for it.
                      WaitCase{"PortFailedToOpen", Setting::PortFailedToOpen, true},
                      WaitCase{"PortFailedToOpenCommandPending",
                               Setting::PortFailedToOpenCommandPending, false}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

TEST(ChannelLoopIdleWaitDefault, WithoutAnIdleWaitAnIdleChannelKeepsTheTick) {
    InputSignal pipe;
    ASSERT_TRUE(pipe.Valid());
    EventLog log;
    StepCounter channel(log, pipe);
    AttachMemoryPort(channel).SetInputWaitable(pipe.Waitable());
    channel.ReOpenComm();
    channel.SetTickMs(kShortMs);
    std::thread runner([&] { channel.Run(); });
    const bool stepping = log.WaitFor("step4", kBound);
    channel.RequestStop();
    runner.join();
    EXPECT_TRUE(stepping);
}

}  // namespace
