// When a closed port may be tried again: the one policy of channel ports and modem ports.
#include <gtest/gtest.h>

#include <optional>

#include "host/ReopenPolicy.h"

namespace {

struct ReopenCase {
    const char* what;
    std::int64_t intervalMs;
    // Empty means no attempt has failed yet. That differs from 0, which is a real time of failure.
    std::optional<std::int64_t> lastFailedMs;
    std::int64_t nowMs;
    // Empty when there is nothing to wait for: no failure, or an interval of zero or less. A wait
    // that has run out is 0 instead.
    std::optional<std::int64_t> waitMs;
    bool mayTryNow;
};

// The wait is last failure plus interval minus now, held at 0: 5000 + 1000 - 5999 leaves 1. A
// reading of 4000 leaves 2000, longer than the interval itself.
const ReopenCase kCases[] = {
    {"never failed", 1000, std::nullopt, 5000, std::nullopt, true},
    {"just failed", 1000, 5000, 5000, 1000, false},
    {"a millisecond short of the second", 1000, 5000, 5999, 1, false},
    {"the second is up", 1000, 5000, 6000, 0, true},
    {"long after", 1000, 5000, 90000, 0, true},
    {"a reading before the failure", 1000, 5000, 4000, 2000, false},
    {"no interval", 0, 5000, 5000, std::nullopt, true},
    {"a negative interval", -5, 5000, 5000, std::nullopt, true},
    {"a longer interval", 60000, 5000, 64999, 1, false},
};

TEST(ReopenPolicy, WaitsTheIntervalFromTheLastFailedAttempt) {
    for (const ReopenCase& c : kCases) {
        const ReopenPolicy policy(c.intervalMs);
        EXPECT_EQ(policy.WaitMs(c.lastFailedMs, c.nowMs), c.waitMs) << c.what;
        EXPECT_EQ(policy.MayTryNow(c.lastFailedMs, c.nowMs), c.mayTryNow) << c.what;
    }
}

TEST(ReopenPolicy, IsOneSecondUnlessToldOtherwise) {
    EXPECT_EQ(ReopenPolicy().IntervalMs(), 1000);
    // A failure at time 0 still counts, so 999 is one millisecond early.
    EXPECT_FALSE(ReopenPolicy().MayTryNow(0, 999));
    EXPECT_TRUE(ReopenPolicy().MayTryNow(0, 1000));
}

}  // namespace
