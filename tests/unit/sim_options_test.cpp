// The simulator's command line: --rtu values and the checks on them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/qvr-rtu-sim/SimOptions.h"

namespace qvr::sim {
namespace {

// Parses single --rtu values with ParseRtuValue and whole argument lists with ParseSimOptions,
// then checks the filled fields or the error text. An --rtu value is ID:ADDRESS:PHONE, with a
// fourth part of comma-separated options if wanted, and ParseSimOptions collects one entry in rtus
// for each --rtu given. Both parsers return false and explain the fault in error. The tables of
// bad input look for a piece of that message, so its remaining wording may change freely.
TEST(SimRtuValue, ReadsEveryOption) {
    RtuConfig rtu;
    std::string error;
    ASSERT_TRUE(ParseRtuValue(
        "3:0x0102:13800:sleep,awake=12.5,delay=0.25,reply=0A10,drop=1,garble=2,split=4,"
        "dial=busy,unsolicited",
        rtu, error))
        << error;
    EXPECT_EQ(rtu.id, 3);
    EXPECT_EQ(rtu.address, 0x0102);
    EXPECT_EQ(rtu.phone, "13800");
    EXPECT_TRUE(rtu.sleeps);
    EXPECT_TRUE(rtu.startsAsleep);
    EXPECT_DOUBLE_EQ(rtu.awakeSecs, 12.5);
    EXPECT_DOUBLE_EQ(rtu.delaySecs, 0.25);
    EXPECT_EQ(rtu.reply, (Bytes{0x0A, 0x10}));
    EXPECT_EQ(rtu.drop, 1);
    EXPECT_EQ(rtu.garble, 2);
    EXPECT_EQ(rtu.split, 4);
    EXPECT_EQ(rtu.dial, DialAnswer::kBusy);
    EXPECT_TRUE(rtu.unsolicited);
}

TEST(SimRtuValue, DefaultsWithoutOptions) {
    RtuConfig rtu;
    std::string error;
    // The phone may be empty, but its colon may not be left out: 1:2 is refused further down.
    ASSERT_TRUE(ParseRtuValue("1:517:", rtu, error)) << error;
    EXPECT_EQ(rtu.address, 517);
    EXPECT_EQ(rtu.phone, "");
    EXPECT_FALSE(rtu.sleeps);
    // Awake longer than the 22 s a dial-mode channel waits after the dial before its frame.
    EXPECT_DOUBLE_EQ(rtu.awakeSecs, 30.0);
    EXPECT_GT(rtu.awakeSecs, 22.0);
    EXPECT_EQ(rtu.reply, (Bytes{0x4F, 0x4B}));
    EXPECT_EQ(rtu.split, 1);
    EXPECT_EQ(rtu.dial, DialAnswer::kConnect);

    // Giving an awake time makes the unit one that sleeps, but it still starts awake; the sleep
    // option in the test above sets both flags.
    ASSERT_TRUE(ParseRtuValue("1:1:5:awake=3", rtu, error)) << error;
    EXPECT_TRUE(rtu.sleeps);
    EXPECT_FALSE(rtu.startsAsleep);
}

TEST(SimRtuValue, NumbersAreDecimalOrHexNeverOctal) {
    RtuConfig rtu;
    std::string error;
    // With C's automatic base detection 010 would be octal and give 8. Here it must give 10, and
    // only the 0x prefix switches to hex, so 0x010 is 16.
    ASSERT_TRUE(ParseRtuValue("010:0x010:", rtu, error)) << error;
    EXPECT_EQ(rtu.id, 10);
    EXPECT_EQ(rtu.address, 0x10);
}

TEST(SimRtuValue, RejectsBadValues) {
    // 65536 is one more than 16 bits can hold. sleep takes no value while awake needs one, so
    // sleep=1 and a bare awake are both refused, and ABC fails as reply because its digits do not
    // form whole bytes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1:2", "expected ID:ADDRESS:PHONE"},
        {"1:2:3:sleep:x", "expected ID:ADDRESS:PHONE"},
        {"x:2:3", "ID x"},
        {"-1:2:3", "ID -1"},
        {"1:65536:3", "ADDRESS 65536"},
        {"1:-1:3", "ADDRESS -1"},
        {"1::3", "ADDRESS "},
        {"1:2:3:nap", "bad option nap"},
        {"1:2:3:sleep=1", "bad option sleep=1"},
        {"1:2:3:delay=-1", "bad option delay=-1"},
        {"1:2:3:delay=soon", "bad option delay=soon"},
        {"1:2:3:reply=ABC", "bad option reply=ABC"},
        {"1:2:3:split=0", "bad option split=0"},
        {"1:2:3:drop=-2", "bad option drop=-2"},
        {"1:2:3:dial=maybe", "bad option dial=maybe"},
        {"1:2:3:awake", "bad option awake"},
    };
    for (const auto& c : cases) {
        RtuConfig rtu;
        std::string error;
        EXPECT_FALSE(ParseRtuValue(c.first, rtu, error)) << c.first;
        // find returns npos when the piece is absent, and the full message is then printed for
        // comparison.
        EXPECT_NE(error.find(c.second), std::string::npos) << c.first << " gave: " << error;
    }
}

TEST(SimCommandLine, ReadsAFullCommandLine) {
    SimOptions options;
    std::string error;
    ASSERT_TRUE(ParseSimOptions({"--link", "/tmp/a", "--modem", "/tmp/b", "--rtu", "1:2:3", "--rtu",
                                 "2:3:4:sleep", "--duration", "5", "--replug", "1.5", "--unplugged",
                                 "2", "--guard", "0.2", "--dial-delay", "0.1"},
                                options, error))
        << error;
    EXPECT_EQ(options.linkPath, "/tmp/a");
    EXPECT_EQ(options.modemPath, "/tmp/b");
    // Stops the test on a wrong count, since rtus[1] is read next.
    ASSERT_EQ(options.rtus.size(), 2u);
    // The entries keep the order of the command line, so index 1 is the --rtu that carries the
    // sleep option.
    EXPECT_TRUE(options.rtus[1].startsAsleep);
    EXPECT_EQ(options.durationSecs, std::optional<double>(5.0));
    EXPECT_EQ(options.replugSecs, std::optional<double>(1.5));
    EXPECT_DOUBLE_EQ(options.unpluggedSecs, 2.0);
    EXPECT_DOUBLE_EQ(options.guardSecs, 0.2);
    EXPECT_DOUBLE_EQ(options.dialDelaySecs, 0.1);
}

TEST(SimCommandLine, RejectsMistakes) {
    // Times must be plain decimals: 0x10 and 1e1 are refused, although strtod would read both. The
    // same goes for awake inside an --rtu value, while ADDRESS does accept 0x. The --replug=1e1
    // row also shows that the message names option and value with a space, whichever way they were
    // written.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "--link PATH is required"},
        {{"--rtu", "1:2:3"}, "--link PATH is required"},
        {{"--link"}, "--link: a value is missing"},
        {{"--link", "/a", "--frobnicate"}, "--frobnicate: unknown argument"},
        {{"--link", "/a", "--duration", "x"}, "--duration x"},
        {{"--link", "/a", "--duration", "0x10"}, "--duration 0x10: not a decimal number"},
        {{"--link", "/a", "--replug=1e1"}, "--replug 1e1: not a decimal number"},
        {{"--link", "/a", "--guard", "-1"}, "--guard -1"},
        {{"--link=/a", "--rtu=1:2:3:awake=0x14"}, "bad option awake=0x14"},
        {{"--link", "/a", "--modem="}, "--modem: a value is missing"},
        {{"--link", "/a", "stray"}, "stray: unknown argument"},
        {{"--link", "/a", "--modem", "/a"}, "the same path as --link"},
        {{"--link", "/a", "--rtu", "1:2:3", "--rtu", "1:5:6"}, "--rtu 1: the id is given twice"},
    };
    for (const auto& c : cases) {
        SimOptions options;
        std::string error;
        EXPECT_FALSE(ParseSimOptions(c.first, options, error)) << c.second;
        EXPECT_NE(error.find(c.second), std::string::npos) << "gave: " << error;
    }
}

TEST(SimCommandLine, TakesValuesAfterAnEqualsSign) {
    SimOptions options;
    std::string error;
    // Only the first equals sign parts the name from the value, so --rtu=1:2:3:awake=30 keeps the
    // second one inside the value.
    ASSERT_TRUE(ParseSimOptions({"--link=/tmp/a", "--modem=/tmp/b", "--rtu=1:2:3:awake=30",
                                 "--duration=5", "--dial-delay=0.25"},
                                options, error))
        << error;
    EXPECT_EQ(options.linkPath, "/tmp/a");
    EXPECT_EQ(options.modemPath, "/tmp/b");
    ASSERT_EQ(options.rtus.size(), 1u);
    EXPECT_DOUBLE_EQ(options.rtus[0].awakeSecs, 30.0);
    EXPECT_EQ(options.durationSecs, std::optional<double>(5.0));
    EXPECT_DOUBLE_EQ(options.dialDelaySecs, 0.25);
}

TEST(SimCommandLine, VersionNeedsNothingElse) {
    SimOptions options;
    std::string error;
    // --link is otherwise required, so --version must lift that check.
    ASSERT_TRUE(ParseSimOptions({"--version"}, options, error)) << error;
    EXPECT_TRUE(options.version);
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with this prefix.
    EXPECT_EQ(SimVersion().rfind("qvr-rtu-sim ", 0), 0u);
}

TEST(SimCommandLine, HelpNeedsNothingElse) {
    SimOptions options;
    std::string error;
    // As with --version, the missing --link must not count as a mistake.
    ASSERT_TRUE(ParseSimOptions({"--help"}, options, error)) << error;
    EXPECT_TRUE(options.help);
}

}  // namespace
}  // namespace qvr::sim
