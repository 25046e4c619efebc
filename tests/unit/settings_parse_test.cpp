// Reading the two parameter strings of a channel into its settings.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "settings/ChannelSettings.h"
#include "tests/support/CaseName.h"

namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// The starting values of a channel from the factory, with dial values that no rule produces,
// so that "left unchanged" shows.
ChannelSettings Start() {
    ChannelSettings s;
    s.nSleepSecs = 15;
    s.nActiveSecs = 5;
    s.nCmdSecs = 3;
    s.nDialPort = 77;
    s.nDialType = 9;
    s.bDialMode = 0;
    return s;
}

struct SettingsCase {
    const char* param;
    const char* dialSet;
    std::int32_t sleep, active, cmd, dialPort, dialType, dialMode;
};

std::ostream& operator<<(std::ostream& os, const SettingsCase& c) {
    return os << "param=\"" << c.param << "\" dial=\"" << c.dialSet << "\"";
}

// Both strings run together: "SLEEP: 60 ACTIVE:10" -> "SLEEP60ACTIVE10". Two cases that
// differ only in spaces or other marks get the index behind.
std::string NameOf(const testing::TestParamInfo<SettingsCase>& info) {
    return CaseName(std::string(info.param.param) + " " + info.param.dialSet) + "_" +
           std::to_string(info.index);
}

class ParseSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(ParseSettings, GivesTheSixValues) {
    const SettingsCase& c = GetParam();
    const ChannelSettings got = ParseChannelSettings(Start(), c.param, c.dialSet);
    EXPECT_EQ(got.nSleepSecs, c.sleep);
    EXPECT_EQ(got.nActiveSecs, c.active);
    EXPECT_EQ(got.nCmdSecs, c.cmd);
    EXPECT_EQ(got.nDialPort, c.dialPort);
    EXPECT_EQ(got.nDialType, c.dialType);
    EXPECT_EQ(got.bDialMode, c.dialMode);
}

// param, dial settings -> sleep, active, cmd, dial port, dial type, dial mode
const SettingsCase kCases[] = {
    // Worked examples.
    {"sleep:20,active:8,cmd:4", "", 20, 8, 4, 77, 9, 0},
    {"SLEEP:30", "", 30, 5, 3, 77, 9, 0},
    {"SLEEP: 60 ACTIVE:10", "", 60, 10, 3, 77, 9, 0},
    {"ACTIVE:", "", 15, 0, 3, 77, 9, 0},
    {"", "DIALPORT:3,DIALTYPE:PSTN", 15, 5, 3, 3, 0, 1},
    {"", "DIALPORT:", 15, 5, 3, 1, 9, 1},
    {"", "DIALPORT:2,DIALTYPE:GSM", 15, 5, 3, 2, 9, 1},
    {"", "dialport:2", 15, 5, 3, 77, 9, 0},
    {"", "DIALTYPE:PSTN", 15, 5, 3, 77, 0, 0},
    {"", "DIALTYPE:    PSTN", 15, 5, 3, 77, 9, 0},
    // Letter case: any in the parameter string, upper only in the dial settings.
    {"cmd:5", "", 15, 5, 5, 77, 9, 0},
    {"Sleep:11", "", 11, 5, 3, 77, 9, 0},
    {"", "dialtype:PSTN", 15, 5, 3, 77, 9, 0},
    {"", "DIALTYPE:pstn", 15, 5, 3, 77, 9, 0},
    // Key search: inside a longer word, first occurrence, any order.
    {"XSLEEP:9", "", 9, 5, 3, 77, 9, 0},
    {"SLEEP:7,SLEEP:8", "", 7, 5, 3, 77, 9, 0},
    {"CMD:9 ACTIVE:6 SLEEP:40", "", 40, 6, 9, 77, 9, 0},
    {"SLEEP:20,ACTIVE:5", "", 20, 5, 3, 77, 9, 0},
    {"", "DIALTYPE:PSTN,DIALPORT:5", 15, 5, 3, 5, 0, 1},
    // Number reading.
    {"SLEEP:-5", "", -5, 5, 3, 77, 9, 0},
    {"SLEEP:abc", "", 0, 5, 3, 77, 9, 0},
    {"SLEEP:+7", "", 7, 5, 3, 77, 9, 0},
    {"SLEEP:+-3", "", 0, 5, 3, 77, 9, 0},
    {"SLEEP:- 4", "", 0, 5, 3, 77, 9, 0},
    {"SLEEP:\t\r\n 25x", "", 25, 5, 3, 77, 9, 0},
    {"SLEEP:007", "", 7, 5, 3, 77, 9, 0},
    // Dial port: 0 becomes 1, a negative port is kept, dial mode goes on in each case.
    {"", "DIALPORT:0", 15, 5, 3, 1, 9, 1},
    {"", "DIALPORT:x", 15, 5, 3, 1, 9, 1},
    {"", "DIALPORT:-2", 15, 5, 3, -2, 9, 1},
    // Dial keys count only in the dial settings.
    {"DIALPORT:4,DIALTYPE:PSTN", "", 15, 5, 3, 77, 9, 0},
    // The DIALTYPE window: three characters before "PSTN" still fit, a cut-off "PSTN" does not.
    {"", "DIALTYPE:   PSTN", 15, 5, 3, 77, 0, 0},
    {"", "DIALTYPE:   PST", 15, 5, 3, 77, 9, 0},
    {"", "DIALTYPE:", 15, 5, 3, 77, 9, 0},
    // GBK text around the keys is passed over untouched.
    {"\xB5\xE7\xC6\xF7sleep:12", "", 12, 5, 3, 77, 9, 0},
    // Numbers beyond the 32-bit range saturate at the nearest limit.
    {"SLEEP:2147483647", "", kMax, 5, 3, 77, 9, 0},
    {"SLEEP:2147483648", "", kMax, 5, 3, 77, 9, 0},
    {"SLEEP:99999999999999999999999999", "", kMax, 5, 3, 77, 9, 0},
    {"ACTIVE:-2147483648", "", 15, kMin, 3, 77, 9, 0},
    {"ACTIVE:-2147483649", "", 15, kMin, 3, 77, 9, 0},
    {"CMD:-99999999999999999999999999", "", 15, 5, kMin, 77, 9, 0},
    {"", "DIALPORT:4294967297", 15, 5, 3, kMax, 9, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseSettings, ::testing::ValuesIn(kCases), NameOf);

TEST(ParseSettingsStart, AbsentKeysKeepEveryStartingValue) {
    ChannelSettings start;
    start.nSleepSecs = 100;
    start.nActiveSecs = 200;
    start.nCmdSecs = 300;
    start.nDialPort = 4;
    start.nDialType = 0;
    start.bDialMode = 1;
    const ChannelSettings got = ParseChannelSettings(start, "NOTHING:1", "NOTHING:2");
    EXPECT_EQ(got.nSleepSecs, 100);
    EXPECT_EQ(got.nActiveSecs, 200);
    EXPECT_EQ(got.nCmdSecs, 300);
    EXPECT_EQ(got.nDialPort, 4);
    EXPECT_EQ(got.nDialType, 0);
    EXPECT_EQ(got.bDialMode, 1);  // never switched off
}

}  // namespace
