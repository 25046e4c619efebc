// Serial settings: the baud rate and the "8N1" format, checked before a port is opened.
#include <gtest/gtest.h>

#include <string>

#include "host/SerialSettings.h"

namespace {

// Runs tables of baud rates and format strings through ParseSerialSettings and compares the parsed
// fields, or the exact error text, with the row. The parser answers through its return value and
// two output arguments, and the tests pin down both arguments on success as well as on failure.
// The last test goes the other way and turns parsed settings back into text, so it needs a working
// parser first.
struct GoodCase {
    int baud;
    const char* format;
    int dataBits;
    Parity parity;
    StopBits stopBits;
};

TEST(ParseSerialSettings, AcceptsTheFormatsOfTheField) {
    const GoodCase cases[] = {
        {9600, "8N1", 8, Parity::None, StopBits::One},
        {1200, "7E1", 7, Parity::Even, StopBits::One},
        {115200, "8O2", 8, Parity::Odd, StopBits::Two},
        {300, "7M1", 7, Parity::Mark, StopBits::One},
        {4000000, "5S2", 5, Parity::Space, StopBits::Two},
        {50, "6e1", 6, Parity::Even, StopBits::One},
    };
    for (const GoodCase& c : cases) {
        SerialSettings out;
        // Starts non-empty, so the check for "" below proves that a successful parse clears the
        // text.
        Text error = "stale";
        ASSERT_TRUE(ParseSerialSettings(c.baud, c.format, true, out, error)) << c.format << error;
        EXPECT_EQ(out.baud, c.baud) << c.format;
        EXPECT_EQ(out.dataBits, c.dataBits) << c.format;
        EXPECT_EQ(out.parity, c.parity) << c.format;
        EXPECT_EQ(out.stopBits, c.stopBits) << c.format;
        EXPECT_TRUE(out.lowLatency);
        EXPECT_EQ(error, "");
    }
}

struct BadCase {
    int baud;
    const char* format;
    const char* message;  // the whole error text
};

TEST(ParseSerialSettings, NamesWhatIsWrong) {
    // The first row has two faults, data bits 9 and parity X, and only the data bits are named, so
    // they are checked before the parity.
    const BadCase cases[] = {
        {9600, "9X1", "format \"9X1\": data bits must be 5, 6, 7 or 8"},
        {9600, "8X1", "format \"8X1\": parity must be N, E, O, M or S"},
        {9600, "8N3", "format \"8N3\": stop bits must be 1 or 2"},
        {9600, "8N1.5", "format \"8N1.5\": must be data bits, parity and stop bits, e.g. 8N1"},
        {9600, "", "format \"\": must be data bits, parity and stop bits, e.g. 8N1"},
        {9601, "8N1", "baud rate 9601 is not a standard rate (50 to 4000000, e.g. 9600 or 115200)"},
        {0, "8N1", "baud rate 0 is not a standard rate (50 to 4000000, e.g. 9600 or 115200)"},
        {-9600, "8N1",
         "baud rate -9600 is not a standard rate (50 to 4000000, e.g. 9600 or 115200)"},
    };
    for (const BadCase& c : cases) {
        SerialSettings out;
        out.baud = 1234;  // must stay as it was
        Text error;
        EXPECT_FALSE(ParseSerialSettings(c.baud, c.format, false, out, error)) << c.format;
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(out.baud, 1234) << "a failed parse must leave the settings alone";
    }
}

TEST(FormatSerialSettings, WritesBaudAndFormatBack) {
    SerialSettings settings;
    Text error;
    // The lower-case o comes back as O below, because the settings hold a Parity value and not the
    // letter typed.
    ASSERT_TRUE(ParseSerialSettings(19200, "7o2", false, settings, error));
    EXPECT_EQ(FormatSerialSettings(settings), "19200 7O2");
    settings.lowLatency = true;
    EXPECT_EQ(FormatSerialSettings(settings), "19200 7O2 low-latency");
}

}  // namespace
