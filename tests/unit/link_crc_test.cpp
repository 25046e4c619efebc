// CRC-16/ARC: check values, the fast form against the bitwise one, lengths of 0 and less.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "link/Crc16.h"

namespace {

using qvr::link::Crc16Arc;
using qvr::link::Crc16ArcBitwise;

// One input with the CRC both forms must give.
struct CheckValue {
    const char* name;
    std::vector<std::uint8_t> data;
    std::uint16_t crc;
};

TEST(Crc16Arc, GivesThePublishedCheckValues) {
    const CheckValue cases[] = {
        {"digits 1 to 9", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xBB3D},
        {"empty", {}, 0x0000},
        {"single 01", {0x01}, 0xC0C1},
        {"abc", {0x61, 0x62, 0x63}, 0x9738},
    };
    for (const auto& c : cases) {
        // The length is signed because the functions also accept negative ones.
        const auto len = static_cast<std::ptrdiff_t>(c.data.size());
        EXPECT_EQ(Crc16Arc(c.data.data(), len), c.crc) << c.name;
        EXPECT_EQ(Crc16ArcBitwise(c.data.data(), len), c.crc) << c.name;
    }
}

TEST(Crc16Arc, LengthOfZeroOrLessReadsNothingAndGivesZero) {
    // A null pointer shows that no byte is read.
    for (std::ptrdiff_t len : {std::ptrdiff_t{0}, std::ptrdiff_t{-1}, std::ptrdiff_t{-100000}}) {
        EXPECT_EQ(Crc16Arc(nullptr, len), 0) << len;
        EXPECT_EQ(Crc16ArcBitwise(nullptr, len), 0) << len;
    }
}

// The bitwise form serves as the reference; the fast form must agree with it wherever the data
// starts and ends.
TEST(Crc16Arc, MatchesTheBitwiseFormForEveryLengthAndOffset) {
    std::mt19937 rng(3);
    // The furthest read in the loops ends at 7 + 80 = 87, and the long one at 4096, so the reads
    // stay inside the buffer.
    std::vector<std::uint8_t> buf(4096 + 16);
    for (auto& b : buf) {
        b = static_cast<std::uint8_t>(rng());
    }
    // Every length around the eight-byte blocks, from every start offset within a block.
    for (std::size_t offset = 0; offset < 8; ++offset) {
        // Lengths 0 to 7 hold no whole block, 8 exactly one, and 80 ten, with every possible
        // remainder in between.
        for (std::ptrdiff_t len = 0; len <= 80; ++len) {
            ASSERT_EQ(Crc16Arc(buf.data() + offset, len), Crc16ArcBitwise(buf.data() + offset, len))
                << "offset " << offset << " length " << len;
        }
    }
    // One long run, far beyond the lengths in the loops.
    ASSERT_EQ(Crc16Arc(buf.data(), 4096), Crc16ArcBitwise(buf.data(), 4096));
}

TEST(Crc16Arc, MatchesTheBitwiseFormOnRandomInputs) {
    // The fixed seed gives the same generator output on each run.
    std::mt19937 rng(5);
    // Both ends are included, so an empty input can turn up.
    std::uniform_int_distribution<int> len(0, 1000);
    for (int round = 0; round < 500; ++round) {
        std::vector<std::uint8_t> data(static_cast<std::size_t>(len(rng)));
        for (auto& b : data) {
            b = static_cast<std::uint8_t>(rng());
        }
        const auto n = static_cast<std::ptrdiff_t>(data.size());
        // Stops at the first mismatch, as later rounds would add little.
        ASSERT_EQ(Crc16Arc(data.data(), n), Crc16ArcBitwise(data.data(), n));
    }
}

}  // namespace
