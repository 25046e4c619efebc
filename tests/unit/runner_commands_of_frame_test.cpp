// Which pending command a frame about to be written is: the one whose link frame it is, in
// either address form, never one already sent, every one of two that are alike.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "channels/CommandsOfFrame.h"
#include "channels/WriteGatePort.h"
#include "host/HostStore.h"
#include "host/RtuRecords.h"
#include "link/LinkFrame.h"
#include "link/WakeupStream.h"
#include "tests/support/MemoryPort.h"
#include "tests/support/StoreReset.h"

using namespace qvr::runner;
using qvr::link::BuildLinkFrame;
using qvr::link::TextAddress;
using qvr::link::TwoByteAddress;

namespace {

// Asks CommandsOfFrame which commands of a list a given run of bytes belongs to, and checks that
// WriteGatePort consults its callback before bytes reach the port inside it. The fixture puts two
// RTUs into the shared HostStore, because a frame may carry an RTU's two-byte address instead of
// the command's phone text. Tests add commands, build frames with BuildLinkFrame and compare the
// returned pointers with those Add gave them. The reset member is constructed before the
// constructor body stores the RTUs.
class CommandsOfFrameTest : public ::testing::Test {
protected:
    CommandsOfFrameTest() {
        // The address of RTU 8 contains 0x10, the byte that a frame doubles, so the address is
        // covered as well as the payload.
        for (const auto& [id, address] : {std::pair{7, 0x1234}, std::pair{8, 0x0010}}) {
            CRTUDef def;
            def.m_nRTUID = id;
            def.m_nAddress = address;
            HostStore::Instance().PutRTU(def);
        }
    }
    ~CommandsOfFrameTest() override {
        // The list holds plain pointers made by Add, and the fixture owns them. Tests must not
        // delete a command or use it after the fixture is gone.
        for (int i = 0; i < list.GetSize(); ++i) {
            delete list[i];
        }
    }

    // The command keeps its default state, which counts as pending. A test that needs another
    // state sets it through the returned pointer.
    CQVRCommand* Add(int rtu, const char* phone, std::vector<std::uint8_t> payload) {
        auto* c = new CQVRCommand;
        c->m_nRTUID = rtu;
        c->m_strPhoneNo = phone;
        c->m_Payload.Add(payload.data(), static_cast<int>(payload.size()));
        list.Add(c);
        return c;
    }

    std::vector<CQVRCommand*> Owners(const std::vector<std::uint8_t>& bytes) {
        return CommandsOfFrame(list, bytes.data(), bytes.size());
    }

    StoreReset reset;
    PtrArray<CQVRCommand> list;
};

TEST_F(CommandsOfFrameTest, AFrameIsTheCommandsWhoseLinkFrameItIs) {
    CQVRCommand* a = Add(7, "55", {0x01, 0x02});
    CQVRCommand* b = Add(7, "55", {0x01, 0x03});
    CQVRCommand* c = Add(8, "66", {0x10, 0x02});  // a byte the frame doubles
    CQVRCommand* sent = Add(8, "77", {0x09});
    // A sent command must not match again, although its frame is the right one. The failed command
    // below has the same payload and still matches, because it may be tried again.
    sent->m_nState = kCommandStateSent;
    CQVRCommand* failed = Add(8, "88", {0x09});
    failed->m_nState = kCommandStateFailed;
    CQVRCommand* noPhone = Add(8, "", {0x05});
    CQVRCommand* longPhone = Add(7, "0123456789", {0x10, 0x10, 0x10});
    const std::vector<std::uint8_t> frameA = BuildLinkFrame(TextAddress("55"), {0x01, 0x02});
    // Owners are compared as whole vectors, so an extra command fails a row just as a missing one
    // does. Commands a and b share RTU and phone, and only the last payload byte, 0x02 or 0x03,
    // tells them apart. The payload of a under the address of RTU 8 belongs to nobody, since
    // address and payload must fit the same command.
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::vector<CQVRCommand*> owners;
    } cases[] = {
        {"direct frame", frameA, {a}},
        {"dial frame", BuildLinkFrame(TwoByteAddress(0x1234), {0x01, 0x03}), {b}},
        {"doubled byte", BuildLinkFrame(TwoByteAddress(0x0010), {0x10, 0x02}), {c}},
        {"already sent", BuildLinkFrame(TextAddress("77"), {0x09}), {}},
        {"failed, tried again", BuildLinkFrame(TextAddress("88"), {0x09}), {failed}},
        {"empty text address", BuildLinkFrame(TextAddress(""), {0x05}), {noPhone}},
        {"longest: long address, all doubled",
         BuildLinkFrame(TextAddress("0123456789"), {0x10, 0x10, 0x10}),
         {longPhone}},
        {"another RTU's address", BuildLinkFrame(TwoByteAddress(0x0010), {0x01, 0x02}), {}},
        {"wake-up stream", qvr::link::BuildWakeupStream(TextAddress("55")), {}},
        {"cut short", std::vector<std::uint8_t>(frameA.begin(), frameA.end() - 1), {}},
        {"nothing", {}, {}},
    };
    for (const auto& t : cases) {
        EXPECT_EQ(Owners(t.bytes), t.owners) << t.what;
    }
}

TEST_F(CommandsOfFrameTest, TwoCommandsAlikeAreBothNamed) {
    CQVRCommand* first = Add(7, "55", {0x01});
    // This one shares only the phone, and its payload keeps it out. The two that are alike come
    // back in list order.
    Add(8, "55", {0x02});
    CQVRCommand* second = Add(7, "55", {0x01});
    EXPECT_EQ(Owners(BuildLinkFrame(TextAddress("55"), {0x01})),
              (std::vector<CQVRCommand*>{first, second}));
}

TEST(WriteGatePort, TellsOfEachWriteBeforeTheBytesGoOut) {
    auto memory = std::make_unique<MemoryPort>();
    // Taken before the move: the unique_ptr hands over the pointer, not the object, so the
    // reference stays valid as long as port lives.
    MemoryPort& inner = *memory;
    std::vector<std::size_t> writtenBefore;
    bool kept = true;
    WriteGatePort port(std::move(memory), [&](const std::uint8_t*, std::size_t length) {
        // The size is read inside the callback. The values 0 and 3 for two writes of three bytes
        // show that each call comes before its own bytes are written.
        writtenBefore.push_back(inner.WrittenBytes().size());
        EXPECT_EQ(length, 3u);
        return kept;
    });
    ASSERT_TRUE(port.Open().ok());
    const std::uint8_t bytes[] = {1, 2, 3};
    ASSERT_TRUE(port.Write(bytes, 3).ok());
    ASSERT_TRUE(port.Write(bytes, 3).ok());
    EXPECT_EQ(writtenBefore, (std::vector<std::size_t>{0, 3}));
    EXPECT_EQ(inner.WrittenBytes().size(), 6u);
    // What could not be recorded does not go out, and the port stays open for the next write.
    kept = false;
    const PortStatus refused = port.Write(bytes, 3);
    EXPECT_EQ(refused.error, PortError::Io);
    // Still the six bytes of the first two writes: nothing of the refused one got through.
    EXPECT_EQ(inner.WrittenBytes().size(), 6u);
    EXPECT_TRUE(port.IsOpen());
}

}  // namespace
