// Acknowledgement frames: which RTUs the channel answers, and the frame it writes.
#include <gtest/gtest.h>
#include <ostream>

#include <chrono>
#include <thread>

#include "tests/support/CaseName.h"
#include "tests/support/EventLog.h"
#include "tests/unit/SendChannelFixture.h"

namespace {

// The channel of the fixture is "GPRS_SERIAL" on port 3; the cases below use port 1.
class ReturnAck : public SendChannelFixture {
protected:
    ReturnAck() { channel.m_nPort = 1; }
};

struct AckCase {
    const char* name;
    int address;
    Text callSet;
    ByteBuffer ack;
    int result;
    std::vector<ByteBuffer> writes;
};

void PrintTo(const AckCase& c, std::ostream* os) {
    *os << c.name;
}

class ReturnAckTable : public ReturnAck, public testing::WithParamInterface<AckCase> {};

TEST_P(ReturnAckTable, AnswersWhenCallSettingsNameTheChannel) {
    const AckCase& c = GetParam();
    CRTUDef def;
    def.m_nAddress = c.address;
    def.m_strCallSet = c.callSet;
    const int result = channel.ReturnAck(c.ack.data(), static_cast<int>(c.ack.size()), &def);
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(port->Writes(), c.writes) << c.name;
    EXPECT_TRUE(log.Lines().empty()) << c.name;
}

const Text kSelf = "GPRS_SERIAL(COM1)";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReturnAckTable,
    testing::Values(
        AckCase{"no address", 0, kSelf, {0x01}, 0, {}},
        AckCase{"no call settings", 0x0205, "", {}, 0, {}},
        AckCase{"other channel", 0x0205, "SERIAL(COM2)", {}, 1, {}},
        AckCase{"port 12 only", 0x0205, "GPRS_SERIAL(COM12)", {}, 1, {}},
        AckCase{"case differs", 0x0205, "gprs_serial(COM1)", {}, 1, {}},
        AckCase{"empty ack", 0x0205, kSelf, {}, 1, {HexBytes("10 01 05 02 2F 10 03")}},
        AckCase{"type ending in ours",
                0x0205,
                "X_GPRS_SERIAL(COM1),9",
                {},
                1,
                {HexBytes("10 01 05 02 2F 10 03")}},
        AckCase{"low 16 bits zero", 0x10000, kSelf, {}, 1, {HexBytes("10 01 00 00 2F 10 03")}},
        AckCase{"address 0x0110", 0x0110, kSelf, {}, 1, {HexBytes("10 01 10 10 01 2F 10 03")}},
        AckCase{"ack bytes doubled",
                0x0205,
                "A;" + kSelf,
                {0x10, 0x2F, 0x03},
                1,
                {HexBytes("10 01 05 02 2F 10 10 2F 03 10 03")}}),
    NameOfCase());

TEST_F(ReturnAck, FailedWriteStillReportsOne) {
    CRTUDef def;
    def.m_nAddress = 0x0205;
    def.m_strCallSet = kSelf;
    port->FailNextWrites(1);
    const std::uint8_t ack[] = {0x01};
    EXPECT_EQ(channel.ReturnAck(ack, 1, &def), 1);
    EXPECT_EQ(port->Writes().size(), 1u);
    EXPECT_TRUE(port->WrittenBytes().empty());
}

TEST_F(ReturnAck, NegativeCountSendsEmptyPayloadWithoutReadingBytes) {
    CRTUDef def;
    def.m_nAddress = 0x0205;
    def.m_strCallSet = kSelf;
    EXPECT_EQ(channel.ReturnAck(nullptr, -4, &def), 1);
    EXPECT_EQ(port->Writes(), std::vector<ByteBuffer>{HexBytes("10 01 05 02 2F 10 03")});
}

TEST_F(ReturnAck, OutsideTheContractAnswersZeroAndWritesNothing) {
    CRTUDef def;
    def.m_nAddress = 0x0205;
    def.m_strCallSet = kSelf;
    EXPECT_EQ(channel.ReturnAck(nullptr, 3, &def), 0);
    const std::uint8_t ack[] = {0x01};
    EXPECT_EQ(channel.ReturnAck(ack, 1, nullptr), 0);
    EXPECT_TRUE(port->Writes().empty());
}

// The acknowledgement does not wait for the command lock another thread holds: it comes
// back while the lock is still held. (One that asked for the lock would come back only after
// the holder gave up waiting and left.)
TEST_F(ReturnAck, TakesNoLock) {
    CRTUDef def;
    def.m_nAddress = 0x0205;
    def.m_strCallSet = kSelf;
    EventLog events;
    std::thread holder([&] {
        std::lock_guard<CriticalSection> held(channel.m_csCommand);
        events.Add("held");
        events.WaitFor("acked", std::chrono::seconds(10));
        events.Add("releasing");  // still held: a call that waited for it comes after this
    });
    ASSERT_TRUE(events.WaitFor("held", std::chrono::seconds(10)));
    const int result = channel.ReturnAck(nullptr, 0, &def);
    events.Add("acked");
    holder.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(events.Events(), (StringList{"held", "acked", "releasing"}));
    EXPECT_EQ(port->Writes().size(), 1u);
}

}  // namespace
