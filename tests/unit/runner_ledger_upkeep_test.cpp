// The ledger file's upkeep: commands settled over keep_days ago leave the file at the start
// and then once a day, not at every turn of the main loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ledger/CommandLedger.h"
#include "ledger/LedgerDatabase.h"
#include "ledger/LedgerUpkeep.h"
#include "tests/support/LedgerOpened.h"

using namespace qvr::runner;

namespace {

constexpr long long kDay = 24 * 3600;
const DateTime kStart = DateTime::FromSeconds(10 * kDay);

class LedgerUpkeepTest : public ::testing::Test {
protected:
    LedgerUpkeepTest() {
        char dir[] = "/tmp/qvr-upkeep-XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        std::string error;
        store = Opened(LedgerDatabase::Open(m_dir + "/ledger.db"), error);
        EXPECT_TRUE(store) << error;
        upkeep = std::make_unique<LedgerUpkeep>(ledger, *store, 1);
    }
    ~LedgerUpkeepTest() override {
        upkeep.reset();
        store.reset();
        const std::string rm = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(std::system(rm.c_str()), 0);
    }

    // A command of RTU 7 settled at that time.
    std::int64_t SettledAt(DateTime at) {
        StoredCommand c;
        c.origin = "socket";
        c.rtu = 7;
        c.channel = "direct";
        c.acceptedAt = at;
        c.dueAt = at;
        EXPECT_TRUE(store->Insert(c).done());
        EXPECT_TRUE(store->Settle(c.id, "answered", at, 1, 0).done());
        return c.id;
    }

    std::string m_dir;
    CommandLedger ledger;
    std::unique_ptr<LedgerDatabase> store;
    std::unique_ptr<LedgerUpkeep> upkeep;
};

TEST_F(LedgerUpkeepTest, APruneRemovesOnlyWhatWasSettledOverKeepDaysAgo) {
    const std::int64_t old = SettledAt(kStart - TimeSpan(1, 0, 0, 10));
    const std::int64_t recent = SettledAt(kStart - TimeSpan(0, 23, 0, 0));
    upkeep->Prune(kStart);
    EXPECT_FALSE(store->Find(old));
    EXPECT_TRUE(store->Find(recent));
}

TEST_F(LedgerUpkeepTest, CareRemovesAgainOnlyADayAfterTheLastPrune) {
    upkeep->Prune(kStart);
    // Over keep_days old, and in the file after that prune.
    const std::int64_t old = SettledAt(kStart - TimeSpan(2, 0, 0, 0));
    upkeep->Care(kStart + TimeSpan(0, 1, 0, 0));
    upkeep->Care(kStart + TimeSpan(0, 23, 59, 59));
    EXPECT_TRUE(store->Find(old)) << "removed before the day since the last prune was over";
    upkeep->Care(kStart + TimeSpan(1, 0, 0, 0));
    EXPECT_FALSE(store->Find(old));
}

}  // namespace
