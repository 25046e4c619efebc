// The test-data injector: the fixed 40-byte test frame into the receive buffer, at most once
// every 10 seconds by the host clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <vector>

#include "host/CommChannel.h"
#include "host/DateTime.h"
#include "host/HostStore.h"
#include "plugin/GPRS_SERIALAcq.h"
#include "tests/support/CaseName.h"
#include "tests/support/FakeClock.h"
#include "tests/support/MemoryPort.h"
#include "tests/support/ScriptProtocol.h"
#include "tests/support/StoreReset.h"

namespace {

// The test frame byte by byte.
const ByteBuffer kTestFrame = HexBytes(
    "7E 7E 7E 24 11 10 00 2A 90 77 09 49 54 00 00 00 00 00 F0 FF 7C FF 43 41 F1 FF 00 00 00 00 "
    "F2 FF 00 00 B6 41 82 02 45 75");

// Dynamic creation starts m_tmLastTest at the zero date-time: the first call injects at once.
std::unique_ptr<CGPRS_SERIALAcq> CreateDynamically() {
    // The unique_ptr takes ownership of the object CreateObject hands out, so each test's channel
    // is destroyed at the end of its scope. The cast is unchecked and relies on CreateObject
    // building this very class.
    return std::unique_ptr<CGPRS_SERIALAcq>(
        static_cast<CGPRS_SERIALAcq*>(CGPRS_SERIALAcq::CreateObject()));
}

// Builds the buffer content expected after several injections by joining copies end to end; times
// of 0 gives an empty buffer.
ByteBuffer Repeated(const ByteBuffer& bytes, int times) {
    ByteBuffer out;
    for (int i = 0; i < times; ++i) {
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

TEST(TestGetData, AppendsTheFortyByteTestFrameAfterWhatTheBufferHeld) {
    // Declared before the channel, so the fake time is in place when the channel is created and
    // outlives it.
    InstalledFakeClock clock;
    auto channel = CreateDynamically();
    ASSERT_NE(channel, nullptr);
    const ByteBuffer held = {0x01, 0x02};
    channel->m_RecvBuf.Add(held.data(), 2);

    channel->TestGetData();

    // Guards the literal itself: a byte lost from the hex text would otherwise upset the sizes 40,
    // 80 and 1040 that other tests write out as numbers.
    ASSERT_EQ(kTestFrame.size(), 40u);
    ByteBuffer expected = held;
    expected.insert(expected.end(), kTestFrame.begin(), kTestFrame.end());
    EXPECT_EQ(BytesOf(channel->m_RecvBuf), expected);
    EXPECT_EQ(channel->m_tmLastTest, clock.Now());
}

// On the normal path a step has just capped the buffer: the test frame goes in after the
// newest 1,000 bytes, never over them. A buffer that no step capped is cut first.
TEST(TestGetData, TheFrameGoesInAfterTheNewestThousandBytes) {
    // With 1000 bytes held nothing is cut. With 1100 the oldest 100 go first, and in both cases
    // 1000 + 40 = 1040 bytes remain.
    for (const int held : {1000, 1100}) {
        InstalledFakeClock clock;
        auto channel = CreateDynamically();
        ByteBuffer before(static_cast<std::size_t>(held));
        for (std::size_t i = 0; i < before.size(); ++i) {
            // The pattern repeats only every 256 bytes, so a cut at the wrong end or by the wrong
            // amount shows up. For 1100 bytes the kept part must start at index 100, whose value
            // is 701 mod 256 = 189.
            before[i] = static_cast<std::uint8_t>(i * 7 + 1);
        }
        channel->m_RecvBuf.Add(before.data(), held);

        channel->TestGetData();

        ByteBuffer expected(before.end() - 1000, before.end());
        expected.insert(expected.end(), kTestFrame.begin(), kTestFrame.end());
        EXPECT_EQ(channel->m_RecvBuf.GetSize(), 1040) << held;
        EXPECT_EQ(BytesOf(channel->m_RecvBuf), expected) << held;
    }
}

TEST(TestGetData, SecondCallNineSecondsLaterDoesNothing) {
    InstalledFakeClock clock;
    auto channel = CreateDynamically();
    channel->TestGetData();
    const DateTime first = clock.Now();

    // One second short of the interval. The refused call must also leave m_tmLastTest alone, or
    // repeated calls would keep pushing the next injection away.
    clock.Step(9);
    channel->TestGetData();
    EXPECT_EQ(BytesOf(channel->m_RecvBuf), kTestFrame);
    EXPECT_EQ(channel->m_tmLastTest, first);

    // Now exactly 10 seconds after the first injection: the limit is inclusive, so this call adds
    // the second frame.
    clock.Step(1);
    channel->TestGetData();
    EXPECT_EQ(BytesOf(channel->m_RecvBuf), Repeated(kTestFrame, 2));
    EXPECT_EQ(channel->m_tmLastTest, clock.Now());
}

TEST(TestGetData, OnceASecondForSixtySecondsInjectsSixTimes) {
    InstalledFakeClock clock;
    auto channel = CreateDynamically();
    std::vector<int> injectedAt;
    for (int second = 0; second < 60; ++second) {
        // An injection is recognised by the growth of the buffer. That works here because six
        // frames make 240 bytes, far below the 1000 at which old bytes are cut.
        const int before = channel->m_RecvBuf.GetSize();
        channel->TestGetData();
        if (channel->m_RecvBuf.GetSize() != before) {
            injectedAt.push_back(second);
        }
        clock.Step(1);
    }
    EXPECT_EQ(injectedAt, (std::vector<int>{0, 10, 20, 30, 40, 50}));
    EXPECT_EQ(BytesOf(channel->m_RecvBuf), Repeated(kTestFrame, 6));
}

TEST(TestGetData, ChannelFromTheFactoryIsQuietForItsFirstTenSeconds) {
    InstalledFakeClock clock;
    std::unique_ptr<CGPRS_SERIALAcq> channel(
        static_cast<CGPRS_SERIALAcq*>(CGPRS_SERIALAcq::CreateNew(nullptr)));
    ASSERT_NE(channel, nullptr);
    // Unlike a dynamically created channel, this one refuses the calls at seconds 0 to 9. The
    // tenth step brings the clock to second 10, and the call after the loop injects.
    for (int second = 0; second < 10; ++second) {
        channel->TestGetData();
        EXPECT_EQ(channel->m_RecvBuf.GetSize(), 0) << "at second " << second;
        clock.Step(1);
    }
    channel->TestGetData();
    EXPECT_EQ(BytesOf(channel->m_RecvBuf), kTestFrame);
}

TEST(TestGetData, ClockSetBackWaitsUntilTenSecondsPastTheLastInjection) {
    InstalledFakeClock clock;
    auto channel = CreateDynamically();
    channel->TestGetData();
    const DateTime injected = clock.Now();

    // Each offset counts from the injection, not from the previous round. A negative elapsed time
    // is refused like a short one and does not move m_tmLastTest, so the wait still ends at
    // injection + 10.
    for (int offset : {-3600, -100, -1, 9}) {
        clock.Set(injected + TimeSpan(offset));
        channel->TestGetData();
        EXPECT_EQ(channel->m_RecvBuf.GetSize(), 40) << "at offset " << offset;
        EXPECT_EQ(channel->m_tmLastTest, injected);
    }
    clock.Set(injected + TimeSpan(10));
    channel->TestGetData();
    EXPECT_EQ(channel->m_RecvBuf.GetSize(), 80);
}

// ---- The bound of the receive buffer on every path ----

// What the port does in every step between two injections.
enum class PortPath { StaysClosed, EveryReadFails, ReadsSucceed };

struct BoundCase {
    const char* name;
    PortPath path;
};

// googletest finds this overload through the parameter's namespace and prints the case name in
// place of the raw bytes of the struct.
void PrintTo(const BoundCase& c, std::ostream* os) {
    *os << c.name;
}

class TestDataBound : public testing::TestWithParam<BoundCase> {};

// Injections with a step after each, no protocol taking them: whatever the port does, the
// buffer never holds more than the cap plus one test frame, and always the newest bytes.
TEST_P(TestDataBound, BufferStaysWithinTheCapPlusOneFrame) {
    StoreReset reset;
    InstalledFakeClock clock;
    auto channel = CreateDynamically();
    channel->m_nPort = 3;
    channel->m_strType = "GPRS_SERIAL";
    CCommChannel record;
    record.m_strName = "GPRS-3";
    record.m_strType = "GPRS_SERIAL";
    record.m_nPort = 3;
    HostStore::Instance().PutChannel(record);
    channel->SetReopenIntervalMs(0);
    MemoryPort& port = AttachMemoryPort(*channel);

    // The cap of 1000 is reached after 25 frames, so most of the 200 rounds run against a full
    // buffer.
    constexpr int kInjections = 200;  // 8000 bytes in all
    constexpr int kBound = 1000 + 40;
    int largest = 0;
    for (int i = 0; i < kInjections; ++i) {
        // The failure is queued again in each round, before the step that is to meet it.
        switch (GetParam().path) {
            case PortPath::StaysClosed:
                port.FailNextOpens(1);
                break;
            case PortPath::EveryReadFails:
                port.QueueReadFailure(PortError::Io, 5);
                break;
            case PortPath::ReadsSucceed:
                break;
        }
        channel->TestGetData();
        channel->SingleStep();
        largest = std::max(largest, channel->m_RecvBuf.GetSize());
        clock.Step(10);
    }
    EXPECT_LE(largest, kBound);
    // The whole injected stream, 8000 bytes, of which the buffer must hold the tail. The size
    // check comes first because an empty buffer would equal an empty tail.
    const ByteBuffer all = Repeated(kTestFrame, kInjections);
    const ByteBuffer held = BytesOf(channel->m_RecvBuf);
    ASSERT_GE(held.size(), kTestFrame.size());
    EXPECT_EQ(held, ByteBuffer(all.end() - static_cast<std::ptrdiff_t>(held.size()), all.end()))
        << "the buffer holds the newest bytes";
    // Shows that the intended path was really taken: the handle is -1 at the end only where the
    // opens failed, while failing reads must leave the port open after the last step.
    EXPECT_EQ(channel->m_hComm == -1, GetParam().path == PortPath::StaysClosed);
}

INSTANTIATE_TEST_SUITE_P(Paths, TestDataBound,
                         testing::Values(BoundCase{"PortStaysClosed", PortPath::StaysClosed},
                                         BoundCase{"EveryReadFails", PortPath::EveryReadFails},
                                         BoundCase{"ReadsSucceed", PortPath::ReadsSucceed}),
                         NameOfCase());

}  // namespace
