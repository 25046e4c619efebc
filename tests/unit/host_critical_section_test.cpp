// The critical section: its holder may enter again, another thread may not enter until the
// holder has left as often as it entered.
#include <gtest/gtest.h>

#include <future>

#include "host/CriticalSection.h"

namespace {

// The attempt needs a thread of its own, because the caller may be the holder and would then
// simply enter again. std::launch::async forces that; a deferred task would run inside get() on
// the caller.
bool OtherThreadCanEnter(CriticalSection& section) {
    return std::async(std::launch::async,
                      [&section] {
                          if (!section.TryEnter()) {
                              return false;
                          }
                          // Left again on the thread that entered, so the next probe sees only the
                          // test's own entries.
                          section.Leave();
                          return true;
                      })
        .get();
}

TEST(CriticalSection, TheHolderEntersAgainAndOthersWaitUntilItLeftAsOftenAsItEntered) {
    CriticalSection section;
    EXPECT_TRUE(OtherThreadCanEnter(section));
    section.Enter();
    EXPECT_TRUE(section.TryEnter()) << "re-entrant for its holder";
    section.Enter();
    EXPECT_FALSE(OtherThreadCanEnter(section));
    // Three entries less two leaves still make one, so the third Leave is the one that lets others
    // in.
    section.Leave();
    section.Leave();
    EXPECT_FALSE(OtherThreadCanEnter(section)) << "still held once";
    section.Leave();
    EXPECT_TRUE(OtherThreadCanEnter(section));
}

TEST(CriticalSection, AnotherThreadThatEntersWaitsForTheHolder) {
    CriticalSection section;
    section.Enter();
    std::promise<void> entered;
    auto waiter = std::async(std::launch::async, [&] {
        section.Enter();
        entered.set_value();
        section.Leave();
    });
    auto done = entered.get_future();
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    section.Leave();
    // Ten seconds is only an upper bound: the wait returns as soon as the waiter is in.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    waiter.get();
}

}  // namespace
