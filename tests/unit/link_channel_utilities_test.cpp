// The channel class's byte utilities: the exported members that wrap the link functions.
#include <gtest/gtest.h>

#include "plugin/GPRS_SERIALAcq.h"

namespace {

TEST(ChannelByteUtilities, DoubleAndUndoubleInPlace) {
    CGPRS_SERIALAcq channel;
    ByteBuffer bytes = {0x41, 0x10, 0x10, 0x03};
    // Each 0x10 becomes two, so four bytes grow to six; the other values stay.
    channel.AddExpendedByte(bytes, 0x10);
    EXPECT_EQ(bytes, (ByteBuffer{0x41, 0x10, 0x10, 0x10, 0x10, 0x03}));
    channel.RemoveExpendedByte(bytes, 0x10);
    EXPECT_EQ(bytes, (ByteBuffer{0x41, 0x10, 0x10, 0x03}));
    // Removal cannot tell doubled bytes from a genuine pair: run once more, it shrinks the real 10
    // 10 to a single 10. It must run once for each doubling.
    channel.RemoveExpendedByte(bytes, 0x10);
    EXPECT_EQ(bytes, (ByteBuffer{0x41, 0x10, 0x03}));

    ByteBuffer empty;
    channel.AddExpendedByte(empty, 0x10);
    EXPECT_TRUE(empty.empty());
}

TEST(ChannelByteUtilities, CalcCrcGivesCheckValueAndZeroForNoOrNegativeLength) {
    CGPRS_SERIALAcq channel;
    const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(channel.CalcCRC(digits, 9), 0xBB3D);
    EXPECT_EQ(channel.CalcCRC(digits, 0), 0);
    EXPECT_EQ(channel.CalcCRC(digits, -1), 0);
    // The lowest int, written as a subtraction because 2147483648 does not fit an int. The null
    // pointer shows nothing is read.
    EXPECT_EQ(channel.CalcCRC(nullptr, -2147483647 - 1), 0);
}

}  // namespace
