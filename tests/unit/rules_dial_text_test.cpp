// Dial command texts and which numbers may be dialled.
#include <gtest/gtest.h>
#include <ostream>

#include <string>

#include "channel/rules/DialText.h"
#include "tests/support/CaseName.h"

namespace {

using qvr::channel::BuildDialText;
using qvr::channel::EscapeNumberForLog;
using qvr::channel::IsDialableNumber;

TEST(DialText, ToneAndModemForms) {
    EXPECT_EQ(BuildDialText(0, "123"), "\x41\x54\x44\x54\x31\x32\x33\x0D");
    EXPECT_EQ(BuildDialText(1, "123"), "\x41\x54\x44\x31\x32\x33\x3B\x0D");
    EXPECT_EQ(BuildDialText(-3, "123"), BuildDialText(1, "123"));
    EXPECT_EQ(BuildDialText(0, ""), "ATDT\r");
}

struct NumberCase {
    std::string number;
    bool dialable;
    std::string logged;
};

std::string NameOf(const NumberCase& c) {
    return BytesName(c.number);
}

void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << NameOf(c);
}

class NumberCheck : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberCheck, RefusesBytesThatEndTheCommandAndEmptyOrOverlongNumbers) {
    const NumberCase& c = GetParam();
    for (const int dialType : {0, 1}) {
        EXPECT_EQ(IsDialableNumber(dialType, c.number), c.dialable) << "dial type " << dialType;
    }
    EXPECT_EQ(EscapeNumberForLog(c.number), c.logged);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, NumberCheck,
    testing::Values(NumberCase{"13800138000", true, "13800138000"}, NumberCase{"", false, ""},
                    NumberCase{" !+#*,~", true, " !+#*,~"},
                    NumberCase{"123\rATH", false, "123\\x0DATH"},
                    NumberCase{"12;3", false, "12\\x3B3"},
                    NumberCase{std::string("1\x00"
                                           "2",
                                           3),
                               false, "1\\x002"},
                    NumberCase{"\x1F", false, "\\x1F"}, NumberCase{"9\x7F", false, "9\\x7F"},
                    NumberCase{"\x80\xFF", false, "\\x80\\xFF"},
                    NumberCase{"\xB2\xA6", false, "\\xB2\\xA6"},
                    // A backslash may be dialled; logged, it is escaped
                    // so that "\x41" in a number is not read as "A".
                    NumberCase{"1\\x41", true, "1\\x5Cx41"},
                    NumberCase{std::string(38, '9'), true, std::string(38, '9')},
                    NumberCase{std::string(39, '9'), false, std::string(39, '9')},
                    NumberCase{std::string(300, '9'), false, std::string(300, '9')}),
    [](const testing::TestParamInfo<NumberCase>& info) { return NameOf(info.param); });

// The limit counts the dial text after "AT", CR excluded: the tone form spends "DT" on it, the
// other form "D" and ";", so both take 38 digits and no more.
TEST(DialText, LimitCountsTheCommandLineAfterAt) {
    for (const int dialType : {0, 1}) {
        const std::string fits(38, '1');
        const std::string text = BuildDialText(dialType, fits);
        EXPECT_EQ(text.size() - 3, qvr::channel::kMaxDialCommandChars);
        EXPECT_TRUE(IsDialableNumber(dialType, fits));
        EXPECT_FALSE(IsDialableNumber(dialType, fits + "1"));
    }
}

}  // namespace
