// The main loop's snapshots of the running host: one a second, the health the service
// manager's watchdog goes by, and the channel set a reload leaves.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "channels/ChannelCommands.h"
#include "channels/ChannelStatus.h"
#include "config/RunnerConfig.h"
#include "control/CommandService.h"
#include "host/AcqThread.h"
#include "http/SiteUpkeep.h"
#include "http/SnapshotTaker.h"
#include "ledger/CommandLedger.h"
#include "tests/support/StoreReset.h"

using namespace qvr::runner;
using namespace qvr::runner::http;

namespace {

constexpr std::int64_t kSecond = 1798200000;

// A channel as the runner keeps it beside its object, its thread running.
struct Kept {
    explicit Kept(CommandLedger& ledger, const char* name) : care(object, ledger, status, 30) {
        status.name = name;
        status.channel = &object;
        status.threadRunning = true;
    }
    ControlledChannel Controlled() { return {&object, &care, &status, 1, "/dev/null"}; }

    CQVRAcqThread object;
    ChannelStatus status;
    ChannelCommands care;
};

ChannelConfig Channel(const char* name) {
    ChannelConfig c;
    c.name = name;
    c.param = "SLEEP:30";
    return c;
}

class SiteUpkeepTest : public ::testing::Test {
protected:
    SiteUpkeepTest() {
        config.channels = {Channel("a"), Channel("b")};
        a = std::make_unique<Kept>(ledger, "a");
        b = std::make_unique<Kept>(ledger, "b");
    }
    std::unique_ptr<SiteUpkeep> Upkeep(bool watchdog) {
        auto taker = std::make_unique<SnapshotTaker>(
            config, std::vector<ControlledChannel>{a->Controlled(), b->Controlled()}, ledger,
            "1.0.0");
        return std::make_unique<SiteUpkeep>(std::move(taker), nullptr, watchdog, [] { return -1; });
    }

    StoreReset reset;
    RunnerConfig config;
    CommandLedger ledger;
    std::unique_ptr<Kept> a;
    std::unique_ptr<Kept> b;
};

TEST_F(SiteUpkeepTest, TheHealthFollowsTheSnapshotOfEachNewSecond) {
    std::unique_ptr<SiteUpkeep> upkeep = Upkeep(true);
    upkeep->Care(kSecond);
    EXPECT_TRUE(upkeep->Healthy());
    b->status.threadRunning = false;
    upkeep->Care(kSecond);
    EXPECT_TRUE(upkeep->Healthy()) << "one snapshot a second";
    upkeep->Care(kSecond + 1);
    EXPECT_FALSE(upkeep->Healthy()) << "b's thread ended";
    b->status.threadRunning = true;
    upkeep->Care(kSecond + 2);
    EXPECT_TRUE(upkeep->Healthy());
}

TEST_F(SiteUpkeepTest, WithoutEndpointOrWatchdogNoSnapshotIsTaken) {
    std::unique_ptr<SiteUpkeep> upkeep = Upkeep(false);
    b->status.threadRunning = false;
    upkeep->Care(kSecond);
    EXPECT_TRUE(upkeep->Healthy());
}

// A channel the reload stopped is gone from the next snapshot: its ended thread does not
// starve the watchdog, and what it kept is not read once it is freed.
TEST_F(SiteUpkeepTest, AfterAReloadTheSnapshotReadsTheChannelsThatRun) {
    std::unique_ptr<SiteUpkeep> upkeep = Upkeep(true);
    upkeep->Care(kSecond);
    ASSERT_TRUE(upkeep->Healthy());

    RunnerConfig next;
    next.channels = {Channel("b"), Channel("c")};
    Kept c(ledger, "c");
    a->status.threadRunning = false;
    upkeep->ChangeChannels(next, {b->Controlled(), c.Controlled()});
    a.reset();
    upkeep->Care(kSecond + 1);
    EXPECT_TRUE(upkeep->Healthy());

    c.status.threadRunning = false;
    upkeep->Care(kSecond + 2);
    EXPECT_FALSE(upkeep->Healthy()) << "the added channel is watched";
}

}  // namespace
