// What the host's protocols keep per channel: the channel a thread is stepping, and state made
// once per channel and key that ends with the channel.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "host/AcqThread.h"
#include "host/Protocol.h"

namespace {

// Runs one step through the loop: the action, then a stop.
class OneStep : public CQVRAcqThread {
public:
    explicit OneStep(std::function<void()> action) : m_action(std::move(action)) {}
    void SingleStep() override {
        m_action();
        RequestStop();
    }

private:
    std::function<void()> m_action;
};

int g_liveStates = 0;

class CountedState : public ProtocolChannelState {
public:
    CountedState() { ++g_liveStates; }
    ~CountedState() override { --g_liveStates; }
    int uses = 0;
};

std::unique_ptr<ProtocolChannelState> MakeCounted() {
    return std::make_unique<CountedState>();
}

std::unique_ptr<ProtocolChannelState> MakeNothingExpected() {
    ADD_FAILURE() << "made a second state for a key that has one";
    return std::make_unique<CountedState>();
}

TEST(SteppingChannel, IsTheChannelWhoseStepRunsOnThisThread) {
    EXPECT_EQ(CQVRAcqThread::SteppingChannel(), nullptr);
    CQVRAcqThread* seen = nullptr;
    bool noneElsewhere = false;
    OneStep channel([&] {
        seen = CQVRAcqThread::SteppingChannel();
        // Another thread is not stepping this channel.
        std::thread([&] { noneElsewhere = CQVRAcqThread::SteppingChannel() == nullptr; }).join();
    });
    channel.Run();
    EXPECT_EQ(seen, &channel);
    EXPECT_TRUE(noneElsewhere);
    EXPECT_EQ(CQVRAcqThread::SteppingChannel(), nullptr) << "still marked after the step";
}

TEST(SteppingChannel, AStepInsideAnotherChannelsStepMarksItAndThenTheOuterOneAgain) {
    CQVRAcqThread* inner = nullptr;
    CQVRAcqThread* afterInner = nullptr;
    OneStep innerChannel([&] { inner = CQVRAcqThread::SteppingChannel(); });
    OneStep outerChannel([&] {
        innerChannel.Run();
        afterInner = CQVRAcqThread::SteppingChannel();
    });
    outerChannel.Run();
    EXPECT_EQ(inner, &innerChannel);
    EXPECT_EQ(afterInner, &outerChannel);
}

TEST(ProtocolState, IsMadeOncePerChannelAndKeyAndEndsWithTheChannel) {
    g_liveStates = 0;
    {
        CQVRAcqThread a;
        CQVRAcqThread b;
        EXPECT_EQ(a.FindProtocolState("LINK"), nullptr);
        auto& first = static_cast<CountedState&>(a.KeepProtocolState("LINK", &MakeCounted));
        ++first.uses;
        auto& again = static_cast<CountedState&>(a.KeepProtocolState("LINK", &MakeNothingExpected));
        EXPECT_EQ(&again, &first);
        EXPECT_EQ(again.uses, 1);
        EXPECT_EQ(a.FindProtocolState("LINK"), &first);

        // Another key and another channel each have their own.
        EXPECT_NE(&a.KeepProtocolState("OTHER", &MakeCounted), &first);
        EXPECT_NE(&b.KeepProtocolState("LINK", &MakeCounted), &first);
        EXPECT_EQ(g_liveStates, 3);
    }
    EXPECT_EQ(g_liveStates, 0);
}

}  // namespace
