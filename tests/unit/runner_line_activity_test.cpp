// The channel's port notes when the last byte passed, which is what a dialled call's idle time
// counts from: bytes read or written move it, an empty read or a failed write does not.
#include <gtest/gtest.h>

#include <memory>

#include "channels/ChannelStatus.h"
#include "channels/CountingPort.h"
#include "tests/support/FakeClock.h"
#include "tests/support/MemoryPort.h"

using namespace qvr::runner;

namespace {

TEST(LineActivity, OnlyBytesThatPassedMoveIt) {
    SteppedMonotonicClock clock;
    ChannelStatus status;
    auto inner = std::make_unique<MemoryPort>();
    MemoryPort& memory = *inner;
    CountingPort port(std::move(inner), status);
    ASSERT_TRUE(port.Open().ok());
    const std::int64_t none = status.lastLineActivityMs.load();
    const std::uint8_t frame[] = {0x10, 0x01, 0x10, 0x03};

    const struct {
        const char* what;
        std::function<void()> act;
        bool moves;
    } steps[] = {
        {"empty read",
         [&] {
             ByteBuffer b;
             port.ReadAvailable(b);
         },
         false},
        {"read of bytes",
         [&] {
             memory.QueueRead(Text("\x10\x01"));
             ByteBuffer b;
             port.ReadAvailable(b);
         },
         true},
        {"failed write",
         [&] {
             memory.FailNextWrites(1);
             port.Write(frame, sizeof frame);
         },
         false},
        {"write", [&] { port.Write(frame, sizeof frame); }, true},
        {"failed read",
         [&] {
             memory.QueueReadFailure(PortError::Io);
             ByteBuffer b;
             port.ReadAvailable(b);
         },
         false},
    };
    std::int64_t expected = none;
    for (const auto& s : steps) {
        clock.ms += 1000;
        s.act();
        if (s.moves) {
            expected = clock.ms;
        }
        EXPECT_EQ(status.lastLineActivityMs.load(), expected) << s.what;
    }
}

}  // namespace
