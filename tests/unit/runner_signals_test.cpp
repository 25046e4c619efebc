// The runner's signals: each one it acts on reaches its flag on the main thread, and a thread
// started while they are blocked never takes one of them.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <array>
#include <cstring>
#include <functional>
#include <iterator>
#include <thread>

#include "core/RunnerSignalsBlocked.h"
#include "process/RunnerSignals.h"

using namespace qvr::runner;

namespace {

constexpr int kActedOn[] = {SIGINT, SIGTERM, SIGUSR1, SIGHUP, SIGUSR2};

// With a null set pthread_sigmask changes nothing and only reports the mask. The mask belongs to
// the calling thread, so the answer depends on where this is called.
bool Blocked(int sig) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, sig) == 1;
}

}  // namespace

TEST(RunnerSignals, EachSignalReachesItsOwnRequest) {
    const struct {
        int sig;
        std::function<bool()> taken;
    } cases[] = {
        {SIGINT, [] { return StopSignalled(); }},
        {SIGTERM, [] { return StopSignalled(); }},
        {SIGUSR1, [] { return TakeStatusRequest(); }},
        {SIGHUP, [] { return TakeReloadRequest(); }},
        {SIGUSR2,
         [] {
             const char* cause = TakeReopenRequest();
             return cause != nullptr && std::strcmp(cause, "SIGUSR2") == 0;
         }},
    };
    // Must come before the first raise: the default action of each of these signals ends the
    // process.
    InstallRunnerSignals();
    for (const auto& c : cases) {
        // Reading StopSignalled() does not clear it, so without this the SIGINT case would leave a
        // stop behind for the cases after it.
        ResetRunnerSignals();
        // raise returns only after the handler has run on this thread, so the flag can be read
        // without waiting.
        ASSERT_EQ(raise(c.sig), 0) << c.sig;
        EXPECT_TRUE(c.taken()) << "signal " << c.sig;
        // Only that one: no other request is left behind.
        EXPECT_EQ(StopSignalled(), c.sig == SIGINT || c.sig == SIGTERM) << c.sig;
        EXPECT_FALSE(TakeStatusRequest()) << c.sig;
        EXPECT_FALSE(TakeReloadRequest()) << c.sig;
        EXPECT_EQ(TakeReopenRequest(), nullptr) << c.sig;
    }
    ResetRunnerSignals();
}

TEST(RunnerSignals, AThreadStartedWhileBlockedLeavesEverySignalToTheMainThread) {
    for (const int sig : kActedOn) {
        ASSERT_FALSE(Blocked(sig)) << sig;
    }
    std::array<bool, std::size(kActedOn)> blockedThere{};
    std::thread started;
    {
        // A new thread inherits the mask its creator has at that moment. The thread must therefore
        // be started inside this scope; it keeps the signals blocked after the scope ends and the
        // main thread has its old mask back.
        RunnerSignalsBlocked blocked;
        started = std::thread([&] {
            for (std::size_t i = 0; i < blockedThere.size(); ++i) {
                blockedThere[i] = Blocked(kActedOn[i]);
            }
        });
    }
    // The array is written by the thread without a lock, so it may be read only after the join.
    started.join();
    for (std::size_t i = 0; i < blockedThere.size(); ++i) {
        EXPECT_TRUE(blockedThere[i]) << "signal " << kActedOn[i] << " not blocked in the thread";
        EXPECT_FALSE(Blocked(kActedOn[i])) << "signal " << kActedOn[i] << " left blocked";
    }
}
