// Modem result codes and the cutting of the modem's output into lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/ModemResultCode.h"

namespace {

// Checks the two steps that turn raw modem output into call results: bytes are cut into lines,
// then a whole line is mapped to a result code, which may count as a failed call. The steps are
// tested apart, so the parser gets text without a line end and the splitter delivers any finished
// line, code or not. The splitter carries an unfinished line from one Feed to the next and appends
// finished ones to the caller's vector.
TEST(ParseModemResultCode, KnowsTheVerboseCodes) {
    const struct {
        const char* line;
        ModemResult result;
    } cases[] = {
        {"OK", ModemResult::Ok},
        {"CONNECT", ModemResult::Connect},
        {"CONNECT 9600", ModemResult::Connect},
        {"CONNECT 33600/ARQ", ModemResult::Connect},
        {"CONNECT/ARQ", ModemResult::Connect},
        {"RING", ModemResult::Ring},
        {"NO CARRIER", ModemResult::NoCarrier},
        {"BUSY", ModemResult::Busy},
        {"NO DIALTONE", ModemResult::NoDialtone},
        {"NO ANSWER", ModemResult::NoAnswer},
        {"ERROR", ModemResult::Error},
        {"  OK \t", ModemResult::Ok},
        // Not result codes: echoes, noise, codes inside other text.
        {"", ModemResult::None},
        {"ATDT123", ModemResult::None},
        {"OKAY", ModemResult::None},
        {"CONNECTED", ModemResult::None},
        {"NO CARRIER!", ModemResult::None},
        {"ok", ModemResult::None},
        {"BUSYBOX", ModemResult::None},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseModemResultCode(c.line), c.result) << '"' << c.line << '"';
    }
}

TEST(IsFailedCallResult, IsTrueForTheCodesThatEndACallWithoutConnection) {
    EXPECT_TRUE(IsFailedCallResult(ModemResult::NoCarrier));
    EXPECT_TRUE(IsFailedCallResult(ModemResult::Busy));
    EXPECT_TRUE(IsFailedCallResult(ModemResult::NoDialtone));
    EXPECT_TRUE(IsFailedCallResult(ModemResult::NoAnswer));
    EXPECT_TRUE(IsFailedCallResult(ModemResult::Error));
    EXPECT_FALSE(IsFailedCallResult(ModemResult::Ok));
    EXPECT_FALSE(IsFailedCallResult(ModemResult::Connect));
    EXPECT_FALSE(IsFailedCallResult(ModemResult::Ring));
    // None is also what the parser returns for an echo such as "ATDT123", so an echoed dial
    // command must not count as a failed call.
    EXPECT_FALSE(IsFailedCallResult(ModemResult::None));
}

// Both calls go to one splitter, so a line cut at the split has to be joined from its kept state.
// split must not exceed bytes.size(), or the unsigned subtraction wraps to a huge length.
std::vector<Text> FeedInPieces(const std::string& bytes, std::size_t split) {
    ModemLineSplitter splitter;
    std::vector<Text> lines;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    splitter.Feed(data, split, lines);
    splitter.Feed(data + split, bytes.size() - split, lines);
    return lines;
}

TEST(ModemLineSplitter, FindsTheSameLinesWhereverTheInputIsSplit) {
    // CR and LF each end a line and empty lines are dropped, so "\r\r\n" adds nothing after
    // "ATDT123". "RING" has no line end and is therefore not expected.
    const std::string bytes = "ATDT123\r\r\nBUSY\r\n\r\nCONNECT 9600\nNO CARRIER\rRING";
    const std::vector<Text> expected = {"ATDT123", "BUSY", "CONNECT 9600", "NO CARRIER"};
    // The bound is inclusive so that both ends are tried: split 0 makes the first Feed empty,
    // split bytes.size() the second. Split 12 cuts "BUSY" into "BU" and "SY".
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
        EXPECT_EQ(FeedInPieces(bytes, split), expected) << "split at " << split;
    }
}

TEST(ModemLineSplitter, KeepsAnUnfinishedLineForTheNextFeed) {
    ModemLineSplitter splitter;
    std::vector<Text> lines;
    const std::string first = "\r\nNO ANS";
    const std::string second = "WER\r\n";
    splitter.Feed(reinterpret_cast<const std::uint8_t*>(first.data()), first.size(), lines);
    EXPECT_TRUE(lines.empty());
    splitter.Feed(reinterpret_cast<const std::uint8_t*>(second.data()), second.size(), lines);
    EXPECT_EQ(lines, std::vector<Text>({"NO ANSWER"}));
}

TEST(ModemLineSplitter, DropsAnOverlongLineWholeAndGoesOn) {
    ModemLineSplitter splitter;
    std::vector<Text> lines;
    // Garbage long enough to pass the limit, ending in what looks like a code.
    const std::string bytes =
        std::string(ModemLineSplitter::kMaxLineLength + 10, 'z') + "OK\r\nOK\r\n";
    // The first "OK" directly follows the 'z' run, so it belongs to the overlong line and goes
    // with it. Dropping stops at the line end, and the second "OK" is delivered.
    splitter.Feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), lines);
    EXPECT_EQ(lines, std::vector<Text>({"OK"}));

    // A line of exactly the limit is still a line.
    lines.clear();
    const std::string longest = std::string(ModemLineSplitter::kMaxLineLength, 'a') + "\r";
    splitter.Feed(reinterpret_cast<const std::uint8_t*>(longest.data()), longest.size(), lines);
    // ASSERT ends the test here if no line came, so lines[0] is not read from an empty vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), std::size_t{ModemLineSplitter::kMaxLineLength});
}

TEST(ModemLineSplitter, ResetForgetsTheUnfinishedLine) {
    ModemLineSplitter splitter;
    std::vector<Text> lines;
    const std::string stale = "CONN";
    const std::string fresh = "OK\r";
    splitter.Feed(reinterpret_cast<const std::uint8_t*>(stale.data()), stale.size(), lines);
    splitter.Reset();
    // Without the Reset the kept "CONN" would join the new bytes and give "CONNOK".
    splitter.Feed(reinterpret_cast<const std::uint8_t*>(fresh.data()), fresh.size(), lines);
    EXPECT_EQ(lines, std::vector<Text>({"OK"}));
}

}  // namespace
