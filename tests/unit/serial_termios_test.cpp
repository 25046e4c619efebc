// Serial settings turned into a termios: what the device driver is asked for.
#include <gtest/gtest.h>
#include <termios.h>
#include <ostream>

#include "host/posix/TermiosSettings.h"
#include "tests/support/CaseName.h"

namespace {

// Gives BuildTermios a set of serial settings and a termios full of unwanted flags, then checks
// the result field by field; no device is opened. Each row holds the settings together with the
// flags expected from them. NameOf builds the test name from the row, and PrintTo shows the same
// text when a row fails.
struct FormatCase {
    int baud;
    int dataBits;
    Parity parity;
    StopBits stopBits;
    speed_t speed;
    tcflag_t size;
    tcflag_t parityFlags;  // of PARENB | PARODD | CMSPAR
    bool twoStopBits;
};

// "9600_8N1": speed, data bits, parity letter, stop bits.
std::string NameOf(const FormatCase& c) {
    // The numeric value of the parity picks the letter, so the order of the string must follow the
    // order of the enum.
    const char parity = "NOEMS"[static_cast<int>(c.parity)];
    // GoogleTest allows only letters, digits and underscores here and wants each name once per
    // suite; 9600 with 8N1 gives Baud9600_8N1.
    return "Baud" + std::to_string(c.baud) + "_" + std::to_string(c.dataBits) + parity +
           (c.stopBits == StopBits::Two ? "2" : "1");
}

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// FormatCase.
void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << NameOf(c);
}

class BuildTermiosFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(BuildTermiosFormat, SetsBaudFormatAndRawMode) {
    const FormatCase& c = GetParam();
    SerialSettings settings;
    settings.baud = c.baud;
    settings.dataBits = c.dataBits;
    settings.parity = c.parity;
    settings.stopBits = c.stopBits;
    // Start from a cooked line with every flag the port must clear.
    termios tio{};
    // CS8 fills the whole size field on Linux, so the CS5, CS6 and CS7 rows fail unless the old
    // size is cleared before the new one is set.
    tio.c_cflag = CS8 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL;
    tio.c_iflag = IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP;
    tio.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    tio.c_oflag = OPOST | ONLCR;
    ASSERT_TRUE(BuildTermios(settings, tio));

    EXPECT_EQ(cfgetospeed(&tio), c.speed);
    EXPECT_EQ(cfgetispeed(&tio), c.speed);
    EXPECT_EQ(tio.c_cflag & CSIZE, c.size);
    // With CMSPAR set, PARODD means mark parity and its absence means space. Comparing all three
    // bits at once also catches a leftover one.
    EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CMSPAR), c.parityFlags);
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.twoStopBits);
    // Neither flag is in the starting value, so BuildTermios has to add both.
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u) << "no hardware flow control";
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY), 0u) << "no software flow control";
    EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | ISTRIP), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    // VMIN 1 with VTIME 0 lets a blocking read wait without a time limit for the first byte.
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, BuildTermiosFormat,
    ::testing::Values(
        FormatCase{9600, 8, Parity::None, StopBits::One, B9600, CS8, 0, false},
        FormatCase{19200, 7, Parity::Even, StopBits::One, B19200, CS7, PARENB, false},
        FormatCase{115200, 8, Parity::Odd, StopBits::Two, B115200, CS8, PARENB | PARODD, true},
        FormatCase{1200, 7, Parity::Mark, StopBits::One, B1200, CS7, PARENB | PARODD | CMSPAR,
                   false},
        FormatCase{4800, 5, Parity::Space, StopBits::Two, B4800, CS5, PARENB | CMSPAR, true},
        FormatCase{300, 6, Parity::None, StopBits::One, B300, CS6, 0, false},
        FormatCase{4000000, 8, Parity::None, StopBits::One, B4000000, CS8, 0, false}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return NameOf(info.param); });

TEST(BuildTermios, RefusesARateWithoutASpeedConstant) {
    SerialSettings settings;
    settings.baud = 12345;
    termios tio{};
    EXPECT_FALSE(BuildTermios(settings, tio));
}

}  // namespace
