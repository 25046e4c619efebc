// Doubling and undoubling of one byte value.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "link/ByteDoubling.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qvr::link::DoubleByte;
using qvr::link::UndoubleByte;

Bytes Hex(const std::string& text) {
    std::istringstream in(text);
    Bytes out;
    unsigned value = 0;
    while (in >> std::hex >> value) {
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

// The in-place removal walk the format is defined by: remove at i, then step over the byte
// that moved into i without comparing it.
Bytes UndoubleByWalking(Bytes a, std::uint8_t value) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == value) {
            a.erase(a.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    return a;
}

struct Case {
    const char* input;
    const char* expected;
};

TEST(DoubleByte, DoublesEveryCopyAndNothingElse) {
    const Case cases[] = {
        {"", ""},
        {"10", "10 10"},
        {"10 10", "10 10 10 10"},
        {"41 10", "41 10 10"},
        {"10 41", "10 10 41"},
        {"41 42", "41 42"},
        {"01 10 03 2F 10", "01 10 10 03 2F 10 10"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DoubleByte(Hex(c.input), 0x10), Hex(c.expected)) << "input " << c.input;
    }
}

TEST(UndoubleByte, EachRunOfKCopiesBecomesHalfRoundedDown) {
    const Case cases[] = {
        {"", ""},
        {"10", ""},
        {"10 10", "10"},
        {"10 41", "41"},
        {"41 10", "41"},
        {"10 10 10", "10"},
        {"10 10 10 10", "10 10"},
        {"10 10 10 10 10", "10 10"},
        {"10 10 41 10 10", "10 41 10"},
        {"10 10 10 41 10", "10 41"},
        {"41 42 43", "41 42 43"},
        // A whole frame loses the single 0x10 of its head and its tail.
        {"10 01 31 2F 10 10 10 03", "01 31 2F 10 03"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UndoubleByte(Hex(c.input), 0x10), Hex(c.expected)) << "input " << c.input;
    }
}

TEST(UndoubleByte, WorksForAnyValueNotOnlyDle) {
    EXPECT_EQ(UndoubleByte(Hex("AA AA 10 AA"), 0xAA), Hex("AA 10"));
    EXPECT_EQ(DoubleByte(Hex("AA 10"), 0xAA), Hex("AA AA 10"));
}

// Inputs drawn mostly from the value itself, so long runs of every length turn up.
Bytes RandomBytes(std::mt19937& rng) {
    std::uniform_int_distribution<int> len(0, 64);
    std::uniform_int_distribution<int> pick(0, 3);
    const std::uint8_t alphabet[] = {0x10, 0x10, 0x41, 0x03};
    Bytes b(static_cast<std::size_t>(len(rng)));
    for (auto& x : b) {
        x = alphabet[pick(rng)];
    }
    return b;
}

TEST(UndoubleByte, GivesBackWhatDoublingWasGiven) {
    std::mt19937 rng(7);
    for (int round = 0; round < 5000; ++round) {
        const Bytes input = RandomBytes(rng);
        ASSERT_EQ(UndoubleByte(DoubleByte(input, 0x10), 0x10), input);
    }
}

TEST(UndoubleByte, AgreesWithTheRemovalWalkOnAnyInput) {
    std::mt19937 rng(11);
    for (int round = 0; round < 5000; ++round) {
        const Bytes input = RandomBytes(rng);
        ASSERT_EQ(UndoubleByte(input, 0x10), UndoubleByWalking(input, 0x10));
    }
}

}  // namespace
