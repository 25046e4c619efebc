// Send passes on the channel's thread while other threads of the host add commands to the
// pending list under m_csCommand. Meant to run under ThreadSanitizer as well.
//
// Every command added is written exactly once, and no command enters the list while a pass
// is writing: all writes of one pass see the same list length.
#include <gtest/gtest.h>
#include <ostream>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "SendChannelFixture.h"
#include "host/CriticalSection.h"
#include "link/ByteDoubling.h"
#include "tests/support/CaseName.h"

namespace {

constexpr int kAdders = 4;
constexpr int kCommandsPerAdder = 150;
constexpr int kTotal = kAdders * kCommandsPerAdder;

struct ModeCase {
    const char* name;
    bool dial;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

class PassConcurrency : public SendChannelFixture, public testing::WithParamInterface<ModeCase> {
protected:
    // The payload names the command: adder and number, two bytes.
    static ByteBuffer PayloadOf(int n) {
        return {static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)};
    }

    // The command number a written frame carries (its last two body bytes).
    static int NumberIn(const ByteBuffer& frame) {
        const ByteBuffer body = qvr::link::UndoubleFrameBody(frame.data() + 2, frame.size() - 4);
        return body[body.size() - 2] | (body[body.size() - 1] << 8);
    }

    void RunPass() {
        ++pass;
        if (GetParam().dial) {
            channel.SendCommandsOfDial();
        } else {
            channel.SendCommandsDirect();
        }
    }

    int SentCount() {
        std::lock_guard<CriticalSection> lock(channel.m_csCommand);
        int sent = 0;
        for (int i = 0; i < channel.m_arrCommand.GetSize(); ++i) {
            sent += channel.m_arrCommand.GetAt(i)->m_nState == kCommandStateSent ? 1 : 0;
        }
        return sent;
    }

    int pass = 0;  // channel thread only
};

TEST_P(PassConcurrency, EveryAddedCommandIsWrittenOnceAndNoneEntersDuringAPass) {
    channel.m_bDialMode = GetParam().dial ? 1 : 0;
    InContact();  // stays in contact: each successful write renews it
    std::map<int, std::vector<int>> lengthsSeenByPass;
    port->SetWriteHook([&](const ByteBuffer&) {
        lengthsSeenByPass[pass].push_back(channel.m_arrCommand.GetSize());
    });

    std::atomic<bool> go{false};
    std::vector<std::thread> adders;
    for (int a = 0; a < kAdders; ++a) {
        adders.emplace_back([&, a] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int k = 0; k < kCommandsPerAdder; ++k) {
                std::lock_guard<CriticalSection> lock(channel.m_csCommand);
                AddCommand("123", PayloadOf(a * kCommandsPerAdder + k));
            }
        });
    }
    go = true;
    int passes = 0;
    while (SentCount() < kTotal && passes < 100000) {
        RunPass();
        ++passes;
    }
    for (std::thread& t : adders) {
        t.join();
    }
    RunPass();  // a last pass after the adders are done finds nothing left to send

    std::map<int, int> writesOf;
    for (const ByteBuffer& frame : port->Writes()) {
        ++writesOf[NumberIn(frame)];
    }
    EXPECT_EQ(static_cast<int>(writesOf.size()), kTotal);
    for (const auto& [number, writes] : writesOf) {
        EXPECT_EQ(writes, 1) << "command " << number;
    }
    EXPECT_EQ(SentCount(), kTotal);
    std::size_t mostWritesInOnePass = 0;
    for (const auto& [p, lengths] : lengthsSeenByPass) {
        mostWritesInOnePass = std::max(mostWritesInOnePass, lengths.size());
        for (int length : lengths) {
            EXPECT_EQ(length, lengths.front()) << "the list grew during pass " << p;
        }
    }
    EXPECT_GT(mostWritesInOnePass, 1u) << "no pass wrote more than once: nothing was shown";
}

INSTANTIATE_TEST_SUITE_P(Modes, PassConcurrency,
                         testing::Values(ModeCase{"Direct", false}, ModeCase{"Dial", true}),
                         NameOfCase());

}  // namespace
