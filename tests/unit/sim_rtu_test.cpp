// A simulated RTU: what it takes as its own, when it sleeps, and what it answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/qvr-rtu-sim/LinkScanner.h"
#include "apps/qvr-rtu-sim/SimulatedRtu.h"

namespace qvr::sim {
namespace {

// EXPECT and not ASSERT, because gtest's fatal checks can return only from void functions. On bad
// hex the test is marked failed but goes on with what was parsed.
Bytes Hex(const std::string& text) {
    Bytes bytes;
    EXPECT_TRUE(ParseHex(text, bytes)) << text;
    return bytes;
}

// The one frame in a line capture, as the simulator hands it to its RTUs.
ScannedChunk Frame(const std::string& hex) {
    // A new scanner for each call, so that no bytes left from an earlier frame can join this one.
    LinkScanner scanner;
    const Bytes bytes = Hex(hex);
    std::vector<ScannedChunk> chunks = scanner.Feed(bytes.data(), bytes.size());
    EXPECT_EQ(chunks.size(), 1u) << hex;
    EXPECT_EQ(chunks.at(0).kind, ScannedChunk::Kind::kFrame) << hex;
    // at() throws on an empty result, so a capture without a frame fails the test in place of
    // reading past the end.
    return chunks.at(0);
}

// The RTU gets both the raw bytes and the scanned body. Time is a plain number of seconds chosen
// by the test, so sleep and delay are checked without waiting.
Reaction Offer(SimulatedRtu& rtu, const std::string& hex, double now) {
    const ScannedChunk frame = Frame(hex);
    return rtu.OnFrame(frame.raw, frame.body, now);
}

// Fields not set here keep their defaults, and tests build on them: the reply is 4F 4B, sent at
// once in one piece, by an RTU that does not sleep.
RtuConfig Config(std::uint16_t address, const std::string& phone) {
    RtuConfig config;
    config.id = 7;
    config.address = address;
    config.phone = phone;
    return config;
}

constexpr char kWakeup123[] = "10 01 31 32 33 2F 30 31 32 33 34 35 36 37 38 10 03";
constexpr char kCommand123[] = "10 01 31 32 33 2F 41 10 03";

// The payload is hex text. It is compared for commands and acknowledgements and left out for the
// other two kinds.
struct ClassifyCase {
    const char* frame;
    FrameKind kind;
    const char* payload;
};

TEST(SimulatedRtuClassify, TellsItsOwnFramesApart) {
    // Address 0x0110 is chosen for its low byte 0x10, which is doubled on the line as 10 10 01.
    // The cases thus also check that doubled bytes are made single before address and payload are
    // compared: 55 10 10 yields 55 10.
    const SimulatedRtu rtu(Config(0x0110, "123"), 0.0);
    const std::vector<ClassifyCase> cases = {
        {kWakeup123, FrameKind::kWakeup, ""},
        {kCommand123, FrameKind::kCommand, "41"},
        {"10 01 31 32 33 2F 10 03", FrameKind::kCommand, ""},
        {"10 01 31 32 33 2F 2F 06 10 03", FrameKind::kCommand, "2F 06"},
        {"10 01 31 32 33 2F 06 10 03", FrameKind::kCommand, "06"},  // acks use two bytes
        {"10 01 10 10 01 2F 55 10 10 10 03", FrameKind::kCommand, "55 10"},
        {"10 01 10 10 01 2F 06 10 03", FrameKind::kAck, "06"},
        {"10 01 10 10 01 2F 06 06 10 03", FrameKind::kCommand, "06 06"},
        {"10 01 31 32 2F 41 10 03", FrameKind::kNotMine, ""},
        {"10 01 31 32 33 34 2F 41 10 03", FrameKind::kNotMine, ""},
        {"10 01 01 10 10 2F 06 10 03", FrameKind::kNotMine, ""},  // address bytes swapped
        {"10 01 10 10 01 06 10 03", FrameKind::kNotMine, ""},     // no separator
        {"10 01 34 35 36 2F 30 31 32 33 34 35 36 37 38 10 03", FrameKind::kNotMine, ""},
    };
    for (const ClassifyCase& c : cases) {
        const ScannedChunk frame = Frame(c.frame);
        Bytes payload;
        // An acknowledgement needs the two-byte address and exactly one byte 06. With the text
        // address, or as 06 06, the same byte is a command. Text addresses must match whole:
        // neither 12 nor 1234 will do for 123.
        EXPECT_EQ(rtu.Classify(frame.raw, frame.body, &payload), c.kind) << c.frame;
        if (c.kind != FrameKind::kNotMine && c.kind != FrameKind::kWakeup) {
            EXPECT_EQ(payload, Hex(c.payload)) << c.frame;
        }
    }
}

TEST(SimulatedRtuClassify, EmptyPhoneIsAnEmptyTextAddress) {
    const SimulatedRtu rtu(Config(0x0205, ""), 0.0);
    // With no phone the separator follows the frame start directly. The null payload pointer shows
    // that a caller may ask for the kind alone.
    const ScannedChunk wakeup = Frame("10 01 2F 30 31 32 33 34 35 36 37 38 10 03");
    EXPECT_EQ(rtu.Classify(wakeup.raw, wakeup.body, nullptr), FrameKind::kWakeup);
    const ScannedChunk command = Frame("10 01 2F 41 10 03");
    EXPECT_EQ(rtu.Classify(command.raw, command.body, nullptr), FrameKind::kCommand);
}

TEST(SimulatedRtuAnswer, RepliesWithItsTwoByteAddressAndPayload) {
    RtuConfig config = Config(0x0110, "123");
    // Both the address 0x0110 and this reply hold a 0x10, so each is doubled in the frame: 10 10
    // 01 for the address and 10 10 AA for the payload. The command came with the text address, yet
    // the answer bears the two-byte one.
    config.reply = Hex("10 AA");
    SimulatedRtu rtu(config, 0.0);
    const Reaction reaction = Offer(rtu, kCommand123, 1.0);
    EXPECT_EQ(reaction.kind, FrameKind::kCommand);
    EXPECT_EQ(reaction.fate, ReplyFate::kSent);
    // A fatal check, as the lines below index the first write.
    ASSERT_EQ(reaction.writes.size(), 1u);
    EXPECT_EQ(reaction.writes[0].bytes, Hex("10 01 10 10 01 2F 10 10 AA 10 03"));
    EXPECT_DOUBLE_EQ(reaction.writes[0].offsetSecs, 0.0);
    EXPECT_EQ(rtu.Counters().answered, 1);
}

TEST(SimulatedRtuAnswer, AcknowledgementsAreCountedNotAnswered) {
    SimulatedRtu rtu(Config(0x0205, "9"), 0.0);
    for (int i = 0; i < 3; ++i) {
        const Reaction reaction = Offer(rtu, "10 01 05 02 2F 06 10 03", 1.0 + i);
        EXPECT_EQ(reaction.kind, FrameKind::kAck);
        EXPECT_TRUE(reaction.writes.empty());
    }
    EXPECT_EQ(rtu.Counters().acks, 3);
    EXPECT_EQ(rtu.Counters().answered, 0);
}

TEST(SimulatedRtuAnswer, WakeupStreamIsNeverAnswered) {
    SimulatedRtu rtu(Config(1, "123"), 0.0);
    const Reaction reaction = Offer(rtu, kWakeup123, 1.0);
    EXPECT_EQ(reaction.kind, FrameKind::kWakeup);
    EXPECT_FALSE(reaction.woke);  // it never slept
    EXPECT_TRUE(reaction.writes.empty());
    EXPECT_EQ(rtu.Counters().wakeups, 1);
}

TEST(SimulatedRtuAnswer, DropThenGarbleThenGoodReplies) {
    RtuConfig config = Config(0x0205, "1");
    // The drops are used up first, then the garbled replies, and from then on replies are good.
    // With 2 and 1, commands 0 and 1 get nothing, 2 gets a damaged frame, 3 and 4 get proper ones.
    config.drop = 2;
    config.garble = 1;
    SimulatedRtu rtu(config, 0.0);
    const std::vector<ReplyFate> expected = {ReplyFate::kDropped, ReplyFate::kDropped,
                                             ReplyFate::kGarbled, ReplyFate::kSent,
                                             ReplyFate::kSent};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Reaction reaction = Offer(rtu, "10 01 31 2F 41 10 03", static_cast<double>(i));
        EXPECT_EQ(reaction.fate, expected[i]) << "reply " << i;
        // A garbled reply still goes out on the line; only a dropped one leaves writes empty.
        EXPECT_EQ(reaction.writes.empty(), expected[i] == ReplyFate::kDropped) << "reply " << i;
        if (expected[i] == ReplyFate::kGarbled) {
            // Garbling turns the 01 after the first 10 and the 03 after the last 10 into 7F. The
            // bytes between stay as they are.
            EXPECT_EQ(reaction.writes.at(0).bytes, Hex("10 7F 05 02 2F 4F 4B 10 7F"));
        }
    }
    EXPECT_EQ(rtu.Counters().dropped, 2);
    EXPECT_EQ(rtu.Counters().garbled, 1);
    // A dropped or garbled reply does not count as answered, while received counts each command: 2
    // + 1 + 2 = 5.
    EXPECT_EQ(rtu.Counters().answered, 2);
    EXPECT_EQ(rtu.Counters().received, 5);
}

TEST(SimulatedRtuAnswer, GarbledReplyIsNoFrameOnTheLine) {
    const Bytes garbled = GarbleFrame(Hex("10 01 05 02 2F 4F 4B 10 03"));
    LinkScanner scanner;
    for (const ScannedChunk& chunk : scanner.Feed(garbled.data(), garbled.size())) {
        EXPECT_EQ(chunk.kind, ScannedChunk::Kind::kJunk);
    }
    // The loop above would also pass if the scanner returned no chunks at all, so the frame count
    // is checked on its own.
    EXPECT_EQ(scanner.Counters().frames, 0u);
}

TEST(SimulatedRtuAnswer, SplitReplyKeepsEveryByteInOrderAfterTheDelay) {
    // The reply has nine bytes: 9 cuts it into single bytes, and 50 asks for more pieces than
    // there are bytes, which must give nine writes and no empty ones.
    for (int split : {1, 2, 3, 9, 50}) {
        RtuConfig config = Config(0x0205, "1");
        config.split = split;
        config.delaySecs = 0.5;
        SimulatedRtu rtu(config, 0.0);
        const Reaction reaction = Offer(rtu, "10 01 31 2F 41 10 03", 0.0);
        const Bytes whole = Hex("10 01 05 02 2F 4F 4B 10 03");
        ASSERT_EQ(reaction.writes.size(), std::min<std::size_t>(split, whole.size()));
        Bytes joined;
        double previous = 0.0;
        for (const TimedWrite& write : reaction.writes) {
            EXPECT_FALSE(write.bytes.empty());
            EXPECT_GE(write.offsetSecs, 0.5);
            EXPECT_GE(write.offsetSecs, previous);
            previous = write.offsetSecs;
            joined.insert(joined.end(), write.bytes.begin(), write.bytes.end());
        }
        EXPECT_EQ(joined, whole) << "split=" << split;
        // With one piece, front and back are the same write, so a strict comparison would fail.
        if (reaction.writes.size() > 1) {
            EXPECT_GT(reaction.writes.back().offsetSecs, reaction.writes.front().offsetSecs);
        }
    }
}

TEST(SimulatedRtuSleep, SleepingRtuWakesOnlyOnItsOwnWakeupStream) {
    RtuConfig config = Config(0x0205, "123");
    config.sleeps = true;
    config.startsAsleep = true;
    config.awakeSecs = 10.0;
    SimulatedRtu rtu(config, 100.0);

    EXPECT_TRUE(Offer(rtu, kCommand123, 100.0).ignoredAsleep);
    // Asleep, the RTU ignores even an acknowledgement addressed to it. Together with the command
    // before it, that makes the two counted as ignored at the end.
    EXPECT_TRUE(Offer(rtu, "10 01 05 02 2F 06 10 03", 100.5).ignoredAsleep);
    // A wake-up stream for phone 456 is not this RTU's: it neither wakes it nor adds to the
    // ignored count.
    EXPECT_EQ(Offer(rtu, "10 01 34 35 36 2F 30 31 32 33 34 35 36 37 38 10 03", 101.0).kind,
              FrameKind::kNotMine);
    EXPECT_FALSE(rtu.IsAwake(101.0));

    const Reaction wake = Offer(rtu, kWakeup123, 102.0);
    EXPECT_TRUE(wake.woke);
    EXPECT_TRUE(wake.writes.empty());
    EXPECT_TRUE(rtu.IsAwake(102.0));
    EXPECT_EQ(Offer(rtu, kCommand123, 103.0).fate, ReplyFate::kSent);
    EXPECT_EQ(rtu.Counters().ignored, 2);
    // Just the command at 103 counts as received; the ignored frames and the wake-up stream do
    // not.
    EXPECT_EQ(rtu.Counters().received, 1);
}

TEST(SimulatedRtuSleep, StaysAwakeForItsTimeAfterEachContact) {
    RtuConfig config = Config(0x0205, "123");
    config.sleeps = true;
    config.startsAsleep = true;
    config.awakeSecs = 10.0;
    SimulatedRtu rtu(config, 0.0);
    Offer(rtu, kWakeup123, 0.0);
    EXPECT_TRUE(rtu.IsAwake(9.999));
    // The end of the awake time is exclusive: woken at 0 with 10 seconds, the RTU is asleep at
    // exactly 10.0.
    EXPECT_FALSE(rtu.IsAwake(10.0));

    Offer(rtu, kWakeup123, 20.0);
    // The wake-up at 20 alone would last until 30. This command restarts the ten seconds, which
    // moves the end to 35.
    Offer(rtu, kCommand123, 25.0);  // contact moves the end of the awake time on
    EXPECT_TRUE(rtu.IsAwake(34.9));
    EXPECT_FALSE(rtu.IsAwake(35.0));
    EXPECT_TRUE(Offer(rtu, kCommand123, 35.0).ignoredAsleep);
}

TEST(SimulatedRtuSleep, DelayedReplyCountsAsContact) {
    RtuConfig config = Config(0x0205, "123");
    config.sleeps = true;
    config.awakeSecs = 2.0;
    config.delaySecs = 5.0;
    SimulatedRtu rtu(config, 0.0);
    EXPECT_EQ(Offer(rtu, kCommand123, 1.0).fate, ReplyFate::kSent);
    // Counted from the command at 1, the two seconds would have ended at 3, before the reply was
    // even sent.
    EXPECT_TRUE(rtu.IsAwake(7.5));  // replied at 6, awake until 8
    EXPECT_FALSE(rtu.IsAwake(8.0));
}

TEST(SimulatedRtuSleep, AwakeOptionAloneStartsAwakeThenSleeps) {
    RtuConfig config = Config(0x0205, "123");
    config.sleeps = true;
    config.awakeSecs = 3.0;
    // Without startsAsleep the awake time runs from the construction time, here from 50 to 53.
    SimulatedRtu rtu(config, 50.0);
    EXPECT_TRUE(rtu.IsAwake(52.9));
    EXPECT_FALSE(rtu.IsAwake(53.0));
}

TEST(SimulatedRtuSleep, RtuWithoutSleepNeverSleeps) {
    SimulatedRtu rtu(Config(0x0205, "123"), 0.0);
    EXPECT_TRUE(rtu.IsAwake(1e9));
    EXPECT_EQ(Offer(rtu, kCommand123, 1e9).fate, ReplyFate::kSent);
}

TEST(SimulatedRtuDial, ConnectWakesAndMaySendAFrame) {
    RtuConfig config = Config(0x0205, "123");
    config.sleeps = true;
    config.startsAsleep = true;
    SimulatedRtu quiet(config, 0.0);
    // An empty result means that nothing is to be sent, not that the call failed: the RTU is awake
    // all the same.
    EXPECT_TRUE(quiet.OnDialConnected(1.0).empty());
    EXPECT_TRUE(quiet.IsAwake(1.0));

    config.unsolicited = true;
    SimulatedRtu talker(config, 0.0);
    const std::vector<TimedWrite> writes = talker.OnDialConnected(1.0);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].bytes, Hex("10 01 05 02 2F 4F 4B 10 03"));
    EXPECT_EQ(talker.Counters().dials, 1);
    // The frame sent on connecting has its own counter, apart from the dial that caused it.
    EXPECT_EQ(talker.Counters().unsolicited, 1);
}

TEST(SimulatedRtuDial, HearsTheLineOnlyWhileTheCallLasts) {
    RtuConfig config = Config(0x0205, "123");
    config.sleeps = true;
    config.startsAsleep = true;
    config.awakeSecs = 60.0;
    SimulatedRtu rtu(config, 0.0);
    rtu.OnDialConnected(1.0);
    EXPECT_EQ(Offer(rtu, "10 01 05 02 2F 41 10 03", 2.0).fate, ReplyFate::kSent);
    // The last contact was at 2, so 60 seconds of awake time would run until 62. The end of the
    // call cuts that short, and a frame at the same moment is already ignored.
    rtu.OnCallEnded(3.0);
    EXPECT_TRUE(Offer(rtu, "10 01 05 02 2F 41 10 03", 3.0).ignoredAsleep);

    SimulatedRtu wired(Config(0x0205, "123"), 0.0);  // never sleeps: a call changes nothing
    // No call was connected before this one ends, and an RTU that does not sleep must stay awake
    // through it.
    wired.OnCallEnded(3.0);
    EXPECT_TRUE(wired.IsAwake(3.0));
}

}  // namespace
}  // namespace qvr::sim
