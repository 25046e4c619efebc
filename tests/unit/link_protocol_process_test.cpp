// LINK frame handling: contact, the host's answer notice, the RTU log line and the ack;
// command payloads and their description.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host/AcqThread.h"
#include "host/AnswerNotice.h"
#include "host/HostStore.h"
#include "host/RtuRecords.h"
#include "protocols/LinkProtocol.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryPort.h"
#include "tests/support/StoreReset.h"

using namespace qvr::protocols;

namespace {

// A channel that records what it is asked to acknowledge.
class AckRecordingChannel : public CQVRAcqThread {
public:
    // Holds its own copy of the bytes and of the address, so a test can compare them after the
    // call that passed the pointers has ended.
    struct Ack {
        ByteBuffer bytes;
        int address;
    };
    // Records the acknowledgement and returns 1 in place of the channel's own sending. It reads
    // `def` without a null check, so the caller must pass the RTU's definition.
    int ReturnAck(const std::uint8_t* bytes, int length, CRTUDef* def) override {
        acks.push_back({ByteBuffer(bytes, bytes + length), def->m_nAddress});
        return 1;
    }
    std::vector<Ack> acks;
};

// The two notices are kept apart because they come at different depths: a frame with address and
// separator counts in `frames` even when no RTU of the channel matches, while `answers` grows only
// for a matched RTU.
class AnswerRecorder : public IAnswerObserver {
public:
    void FrameReceived(CQVRAcqThread& /*channel*/) override { ++frames; }
    void RtuAnswered(CQVRAcqThread& channel, int rtuId, const std::uint8_t* payload,
                     std::size_t length) override {
        answers.push_back(rtuId);
        // Copied here, since the test looks at the payload after `ProcessFrame` has returned.
        payloads.emplace_back(payload, payload + length);
        lastChannel = &channel;
    }
    int frames = 0;
    std::vector<int> answers;
    std::vector<ByteBuffer> payloads;
    const CQVRAcqThread* lastChannel = nullptr;
};

// Sets up one channel of type GPRS_SERIAL on port 1 and two RTUs. RTU 7 has COM1 in its call set
// and so belongs to this channel; RTU 9 has COM2 and does not.
class LinkProcess : public ::testing::Test {
protected:
    LinkProcess() {
        channel.m_strType = "GPRS_SERIAL";
        channel.m_nPort = 1;
        channel.SetLogSink(&log);
        PutRtu(7, 0x0107, "GPRS_SERIAL(COM1)");
        PutRtu(9, 0x0109, "GPRS_SERIAL(COM2)");
        InstallAnswerObserver(&answers);
    }
    // The destructor body runs before the members are destroyed, so the observer pointer is
    // withdrawn while `answers` still exists.
    ~LinkProcess() override { InstallAnswerObserver(nullptr); }

    static void PutRtu(int id, int address, const Text& callset) {
        CRTUDef def;
        def.m_nRTUID = id;
        def.m_nAddress = address;
        def.m_strCallSet = callset;
        HostStore::Instance().PutRTU(def);
    }

    // Takes a whole frame, head and tail included and 0x10 still doubled, and hands it to a new
    // protocol object each time, so nothing carries over in the object between frames.
    void Process(const char* hex) {
        const ByteBuffer bytes = HexBytes(hex);
        CExByteArray frame;
        frame.Add(bytes.data(), static_cast<int>(bytes.size()));
        LinkProtocol(nullptr).ProcessFrame(&frame, &channel);
        EXPECT_EQ(frame.m_nSize, static_cast<int>(bytes.size())) << "frame length unchanged";
    }

    // Declared first, hence built before the other members and destroyed after them.
    StoreReset reset;
    InstalledFakeClock clock;
    LogCapture log;
    AnswerRecorder answers;
    AckRecordingChannel channel;
};

TEST_F(LinkProcess, AFrameOfAKnownRtuMarksContactNotifiesLogsAndAcknowledges) {
    Process("10 01 07 01 2F AA 10 10 05 10 03");
    EXPECT_EQ(CRTUState::GetRTUState(7)->m_tmLastContact, clock.Now());
    EXPECT_EQ(answers.answers, std::vector<int>{7});
    EXPECT_EQ(answers.payloads, std::vector<ByteBuffer>{ByteBuffer({0xAA, 0x10, 0x05})})
        << "the notice carries the payload undoubled";
    EXPECT_EQ(answers.lastChannel, &channel);
    EXPECT_EQ(answers.frames, 1);
    ASSERT_EQ(log.RtuLines().size(), 1u);
    EXPECT_EQ(log.RtuLines()[0].id, 7);
    EXPECT_EQ(log.RtuLines()[0].text, "AA 10 05") << "payload undoubled, in hex";
    ASSERT_EQ(channel.acks.size(), 1u);
    EXPECT_EQ(channel.acks[0].bytes, ByteBuffer{0x06});
    EXPECT_EQ(channel.acks[0].address, 0x0107);
}

// Address 0x0110 travels low byte first as 10 01, and its 0x10 is doubled to 10 10 01. Read
// without undoubling, the address would be 0x1010 and no separator would follow it.
TEST_F(LinkProcess, AnAddressWithADoubledByteIsReadUndoubled) {
    PutRtu(16, 0x0110, "GPRS_SERIAL(COM1)");
    Process("10 01 10 10 01 2F 10 03");
    EXPECT_EQ(answers.answers, std::vector<int>{16});
    // An empty payload still gives a log line, with empty text; `at` throws if there is none.
    EXPECT_EQ(log.RtuLines().at(0).text, "");
}

TEST_F(LinkProcess, FramesThatNameNoRtuOfThisChannelAreNotHandled) {
    const char* frames[] = {
        "10 01 08 01 2F AA 10 03",  // no RTU with that address
        "10 01 09 01 2F AA 10 03",  // an RTU that another channel serves
        "10 01 07 01 AA 10 03",     // no separator after the address
        "10 01 07 2F 10 03",        // a one-byte address
    };
    for (const char* f : frames) {
        Process(f);
    }
    EXPECT_TRUE(answers.answers.empty());
    EXPECT_TRUE(channel.acks.empty());
    EXPECT_TRUE(log.Lines().empty());
    // RTU 9 exists but its contact time keeps the default value: a frame heard on the wrong
    // channel is no contact.
    EXPECT_EQ(CRTUState::GetRTUState(9)->m_tmLastContact, DateTime());
    EXPECT_EQ(answers.frames, 2) << "frames with address and separator are counted";
}

TEST(LinkProtocolCommand, PayloadForAParameterAndNoneForANegativeOne) {
    LinkProtocol protocol(nullptr);
    CExByteArray payload;
    // 0x0210 becomes 10 02, low byte first. The 0x10 stays single here, because doubling belongs
    // to building the frame.
    const Text desc = protocol.PrepareCommand(&payload, 0x0210);
    ASSERT_EQ(payload.m_nSize, 2);
    EXPECT_EQ(protocol.DescribeCommand(&payload), "10 02");
    EXPECT_FALSE(desc.empty());

    // Zero is a valid parameter. The same array is used again, so the result also shows that the
    // old content is replaced, not added to.
    protocol.PrepareCommand(&payload, 0);
    EXPECT_EQ(protocol.DescribeCommand(&payload), "00 00");
    protocol.PrepareCommand(&payload, -1);
    EXPECT_EQ(payload.m_nSize, 0);
}

// The first lookup must find nothing, so the stores are reset before it and registration comes
// after it.
TEST(LinkProtocolCommand, IsFoundByNameOnceRegistered) {
    StoreReset reset;
    EXPECT_EQ(CProtocol::CreateNew("LINK", nullptr), nullptr);
    RegisterLinkProtocol();
    std::unique_ptr<CProtocol> p(CProtocol::CreateNew("LINK", nullptr));
    ASSERT_TRUE(p);
    EXPECT_NE(dynamic_cast<LinkProtocol*>(p.get()), nullptr);
}

}  // namespace
