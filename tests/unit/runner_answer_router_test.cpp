// Which channel's status and care a notice reaches: the one the router's table gives for the
// notifying channel, as it stands when the notice comes, through every reload of the table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "channels/AnswerRouter.h"
#include "channels/ChannelStatus.h"
#include "events/EventBus.h"
#include "host/AcqThread.h"

using namespace qvr::runner;

namespace {

RoutedChannel Routed(const CQVRAcqThread& channel, ChannelStatus& status) {
    return RoutedChannel{&channel, &status, nullptr};
}

TEST(RunnerAnswerRouter, AFrameIsCountedWhereTheTableSaysAsItStandsNow) {
    EventBus bus;
    CQVRAcqThread channel;
    ChannelStatus before;
    ChannelStatus after;
    AnswerRouter router({Routed(channel, before)}, bus);
    router.FrameReceived(channel);
    router.FrameReceived(channel);
    router.Route({Routed(channel, after)});
    router.FrameReceived(channel);
    EXPECT_EQ(before.framesIn.load(), 2u);
    EXPECT_EQ(after.framesIn.load(), 1u) << "the table before the reload was used";
    router.Route({});
    router.FrameReceived(channel);  // a channel the reload left out is counted nowhere
    EXPECT_EQ(before.framesIn.load(), 2u);
    EXPECT_EQ(after.framesIn.load(), 1u);
    router.Route({Routed(channel, before)});
    router.FrameReceived(channel);
    EXPECT_EQ(before.framesIn.load(), 3u);
}

TEST(RunnerAnswerRouter, OneThreadNotifyingForSeveralChannelsReachesEachOnesStatus) {
    EventBus bus;
    CQVRAcqThread first;
    CQVRAcqThread second;
    CQVRAcqThread unrouted;
    ChannelStatus firstStatus;
    ChannelStatus secondStatus;
    AnswerRouter router({Routed(first, firstStatus), Routed(second, secondStatus)}, bus);
    for (CQVRAcqThread* c : {&first, &second, &first, &unrouted, &first, &second, &unrouted}) {
        router.FrameReceived(*c);
    }
    EXPECT_EQ(firstStatus.framesIn.load(), 3u);
    EXPECT_EQ(secondStatus.framesIn.load(), 2u);
}

TEST(RunnerAnswerRouter, AnotherRouterForTheSameChannelIsNotAnsweredFromTheFirstOnesTable) {
    EventBus bus;
    CQVRAcqThread channel;
    ChannelStatus ofFirst;
    ChannelStatus ofSecond;
    ChannelStatus ofThird;
    auto first =
        std::make_unique<AnswerRouter>(std::vector<RoutedChannel>{Routed(channel, ofFirst)}, bus);
    AnswerRouter second({Routed(channel, ofSecond)}, bus);
    first->FrameReceived(channel);
    second.FrameReceived(channel);
    first->FrameReceived(channel);
    EXPECT_EQ(ofFirst.framesIn.load(), 2u);
    EXPECT_EQ(ofSecond.framesIn.load(), 1u);
    // One made where a router was destroyed (often at its address) starts from its own table.
    first.reset();
    first =
        std::make_unique<AnswerRouter>(std::vector<RoutedChannel>{Routed(channel, ofThird)}, bus);
    first->FrameReceived(channel);
    EXPECT_EQ(ofFirst.framesIn.load(), 2u);
    EXPECT_EQ(ofThird.framesIn.load(), 1u);
}

// Channel threads count their frames while reloads swap each channel between two statuses:
// every frame lands in exactly one of them.
TEST(RunnerAnswerRouter, FramesDuringReloadsAreEachCountedOnce) {
    constexpr int kChannels = 4;
    constexpr int kFrames = 20000;
    EventBus bus;
    std::vector<CQVRAcqThread> channels(kChannels);
    std::vector<ChannelStatus> even(kChannels);
    std::vector<ChannelStatus> odd(kChannels);
    const auto table = [&](std::vector<ChannelStatus>& statuses) {
        std::vector<RoutedChannel> t;
        for (int i = 0; i < kChannels; ++i) {
            t.push_back(Routed(channels[i], statuses[i]));
        }
        return t;
    };
    AnswerRouter router(table(even), bus);
    std::atomic<int> running{kChannels};
    std::vector<std::thread> threads;
    for (int i = 0; i < kChannels; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < kFrames; ++n) {
                router.FrameReceived(channels[i]);
            }
            --running;
        });
    }
    for (int reload = 0; running.load() > 0; ++reload) {
        router.Route(table(reload % 2 == 0 ? odd : even));
        std::this_thread::yield();
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < kChannels; ++i) {
        EXPECT_EQ(even[i].framesIn.load() + odd[i].framesIn.load(), std::uint64_t{kFrames})
            << "channel " << i;
    }
}

}  // namespace
