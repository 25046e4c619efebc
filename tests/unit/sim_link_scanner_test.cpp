// Frame recognition on the simulated line: frames arrive in any pieces, with noise around.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/qvr-rtu-sim/LinkScanner.h"

namespace qvr::sim {
namespace {

// Feeds byte streams written as hex to a LinkScanner and compares the frame bodies and the junk
// that come out. A frame opens with 10 01 and closes with 10 03, and a 10 inside it is sent twice.
// The scanner remembers an unfinished frame between Feed calls, so the same input must give the
// same result wherever it is cut. FeedInPieces does the cutting and gathers the chunks in order;
// FramesOf and JunkOf then sort them into the two results.
Bytes Hex(const std::string& text) {
    Bytes bytes;
    EXPECT_TRUE(ParseHex(text, bytes)) << text;
    return bytes;
}

// The chunks of the whole input, fed in the pieces given by the cut positions.
std::vector<ScannedChunk> FeedInPieces(LinkScanner& scanner, const Bytes& input,
                                       const std::vector<std::size_t>& cuts) {
    // The cut positions must not fall: end - start is unsigned and would wrap around to a huge
    // length.
    std::vector<ScannedChunk> all;
    std::size_t start = 0;
    std::vector<std::size_t> ends = cuts;
    // The end of the input acts as the last cut, so the bytes behind the final position are fed
    // too.
    ends.push_back(input.size());
    for (std::size_t end : ends) {
        std::vector<ScannedChunk> part = scanner.Feed(input.data() + start, end - start);
        all.insert(all.end(), part.begin(), part.end());
        start = end;
    }
    return all;
}

std::vector<Bytes> FramesOf(const std::vector<ScannedChunk>& chunks) {
    std::vector<Bytes> bodies;
    for (const ScannedChunk& chunk : chunks) {
        if (chunk.kind == ScannedChunk::Kind::kFrame) {
            bodies.push_back(chunk.body);
        }
    }
    return bodies;
}

// Joins the raw bytes of the junk chunks, so the result does not depend on how many chunks the
// noise was reported in.
Bytes JunkOf(const std::vector<ScannedChunk>& chunks) {
    Bytes junk;
    for (const ScannedChunk& chunk : chunks) {
        if (chunk.kind == ScannedChunk::Kind::kJunk) {
            junk.insert(junk.end(), chunk.raw.begin(), chunk.raw.end());
        }
    }
    return junk;
}

struct ScanCase {
    const char* name;
    const char* input;
    std::vector<const char*> bodies;
    const char* junk;
};

void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

class SimLinkScannerCases : public ::testing::TestWithParam<ScanCase> {};

TEST_P(SimLinkScannerCases, SameResultWhereverTheInputIsCut) {
    const ScanCase& c = GetParam();
    const Bytes input = Hex(c.input);
    std::vector<Bytes> expected;
    for (const char* body : c.bodies) {
        expected.push_back(Hex(body));
    }
    // Rows without junk pass an empty text, which ParseHex has to accept as no bytes.
    const Bytes expectedJunk = Hex(c.junk);
    // The first and the last round put an empty piece before or behind the whole input, so Feed
    // must also cope with length 0.
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
        LinkScanner scanner;
        const std::vector<ScannedChunk> chunks = FeedInPieces(scanner, input, {cut});
        EXPECT_EQ(FramesOf(chunks), expected) << "cut at " << cut;
        EXPECT_EQ(JunkOf(chunks), expectedJunk) << "cut at " << cut;
    }
    std::vector<std::size_t> everyByte;
    // Cuts from 1 to size - 1 give one byte per call: 9 bytes make 8 cuts and 9 calls.
    for (std::size_t i = 1; i < input.size(); ++i) {
        everyByte.push_back(i);
    }
    LinkScanner scanner;
    EXPECT_EQ(FramesOf(FeedInPieces(scanner, input, everyByte)), expected) << "byte by byte";
}

// In NoiseBeforeAndBetween the second 10 forms the head with the 01 behind it, so FF and the first
// 10 are junk, as are the 03 01 after the tail. In BadEscapeBreaksTheFrame 10 41 is neither a
// doubled 10 nor a tail, so everything from the head through 41 becomes junk.
INSTANTIATE_TEST_SUITE_P(
    SimFrames, SimLinkScannerCases,
    ::testing::Values(
        ScanCase{"TextAddressCommand", "10 01 31 32 33 2F 41 10 03", {"31 32 33 2F 41"}, ""},
        ScanCase{"DoubledDleInPayload",
                 "10 01 31 32 33 2F 01 10 10 03 10 03",
                 {"31 32 33 2F 01 10 03"},
                 ""},
        ScanCase{"DoubledAddressBytes", "10 01 10 10 10 10 2F AA 10 03", {"10 10 2F AA"}, ""},
        ScanCase{"WakeupStream",
                 "10 01 31 32 33 2F 30 31 32 33 34 35 36 37 38 10 03",
                 {"31 32 33 2F 30 31 32 33 34 35 36 37 38"},
                 ""},
        ScanCase{"TwoFramesBackToBack",
                 "10 01 34 12 2F 10 03 10 01 05 02 2F 06 10 03",
                 {"34 12 2F", "05 02 2F 06"},
                 ""},
        ScanCase{"NoiseBeforeAndBetween",
                 "FF 10 10 01 2F 10 03 03 01 10 01 2F 06 10 03",
                 {"2F", "2F 06"},
                 "FF 10 03 01"},
        ScanCase{
            "BadEscapeBreaksTheFrame", "10 01 31 10 41 10 01 2F 10 03", {"2F"}, "10 01 31 10 41"},
        ScanCase{"NewHeadInsideABody", "10 01 31 32 10 01 33 2F 10 03", {"33 2F"}, "10 01 31 32"},
        ScanCase{"TailWithoutHeadIsJunk", "31 32 10 03", {}, "31 32 10 03"}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

TEST(SimLinkScanner, KeepsRawBytesOfEachFrame) {
    LinkScanner scanner;
    const Bytes input = Hex("10 01 10 10 2F 10 03");
    const std::vector<ScannedChunk> chunks = scanner.Feed(input.data(), input.size());
    ASSERT_EQ(chunks.size(), 1u);
    // raw keeps head, tail and both 10s as received, while body has the doubling undone.
    EXPECT_EQ(chunks[0].raw, input);
    EXPECT_EQ(chunks[0].body, Hex("10 2F"));
}

TEST(SimLinkScanner, GivesUpAFrameThatNeverEnds) {
    LinkScanner scanner;
    Bytes input = Hex("10 01");
    // resize counts the two head bytes as well, so the endless frame is kMaxFrameBytes + 10 bytes
    // long in all, the junk count expected below.
    input.resize(LinkScanner::kMaxFrameBytes + 10, 0x41);
    const Bytes good = Hex("10 01 2F 06 10 03");
    input.insert(input.end(), good.begin(), good.end());
    const std::vector<ScannedChunk> chunks = scanner.Feed(input.data(), input.size());
    EXPECT_EQ(FramesOf(chunks), std::vector<Bytes>{Hex("2F 06")});
    EXPECT_EQ(scanner.Counters().brokenFrames, 1u);
    EXPECT_EQ(scanner.Counters().junkBytes, LinkScanner::kMaxFrameBytes + 10);
}

TEST(SimLinkScanner, ResetForgetsAFrameUnderWay) {
    LinkScanner scanner;
    const Bytes first = Hex("10 01 31 32");
    scanner.Feed(first.data(), first.size());
    scanner.Reset();
    // Without the reset, 31 32 2F 41 would come out as a first body; now those leading bytes have
    // no head and only the second frame counts.
    const Bytes rest = Hex("2F 41 10 03 10 01 2F 10 03");
    EXPECT_EQ(FramesOf(scanner.Feed(rest.data(), rest.size())), std::vector<Bytes>{Hex("2F")});
}

}  // namespace
}  // namespace qvr::sim
