// Link frames, the two address forms and the wake-up stream, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "link/ByteDoubling.h"
#include "link/LinkFrame.h"
#include "link/WakeupStream.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace qvr::link;

Bytes Hex(const std::string& text) {
    std::istringstream in(text);
    Bytes out;
    unsigned value = 0;
    while (in >> std::hex >> value) {
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

struct FrameCase {
    const char* name;
    Bytes address;
    Bytes payload;
    const char* expected;
};

void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

class LinkFrameTable : public ::testing::TestWithParam<FrameCase> {};

TEST_P(LinkFrameTable, BuildsTheBytesOnTheLine) {
    const FrameCase& c = GetParam();
    EXPECT_EQ(BuildLinkFrame(c.address, c.payload), Hex(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, LinkFrameTable,
    ::testing::Values(
        FrameCase{"TextAddressEmptyPayload", Hex("31 32 33"), {}, "10 01 31 32 33 2F 10 03"},
        FrameCase{"PayloadDleDoubledOthersUntouched", Hex("31 32 33"), Hex("01 10 03"),
                  "10 01 31 32 33 2F 01 10 10 03 10 03"},
        FrameCase{"TwoByteAddressLowByteFirst", TwoByteAddress(0x1234), {}, "10 01 34 12 2F 10 03"},
        FrameCase{"TwoByteAddressOfDles", TwoByteAddress(0x1010), Hex("AA"),
                  "10 01 10 10 10 10 2F AA 10 03"},
        FrameCase{"EmptyAddress", {}, Hex("41"), "10 01 2F 41 10 03"},
        FrameCase{"EmptyAddressEmptyPayload", {}, {}, "10 01 2F 10 03"},
        FrameCase{"TextAddressWithDle", Hex("31 10 32"), {}, "10 01 31 10 10 32 2F 10 03"},
        FrameCase{"PayloadSeparatorGoesOnce", Hex("31"), Hex("2F 2F"), "10 01 31 2F 2F 2F 10 03"},
        FrameCase{"PayloadOfHeadAndTail", Hex("31"), Hex("10 01 10 03"),
                  "10 01 31 2F 10 10 01 10 10 03 10 03"},
        FrameCase{"PayloadAllDle", Hex("31"), Hex("10 10 10"),
                  "10 01 31 2F 10 10 10 10 10 10 10 03"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkFrame, NullPayloadWithLengthZeroIsAnEmptyPayload) {
    EXPECT_EQ(BuildLinkFrame(Hex("31"), nullptr, 0), Hex("10 01 31 2F 10 03"));
}

TEST(LinkFrame, TextAddressIsTheStoredBytesInOrder) {
    // GBK bytes above 0x7F stay as they are; no terminator, no length prefix.
    EXPECT_EQ(TextAddress(std::string("1\xB2\x10", 3)), Hex("31 B2 10"));
    EXPECT_TRUE(TextAddress("").empty());
}

struct AddressCase {
    int address;
    const char* expected;
};

TEST(TwoByteAddress, SendsOnlyBitsZeroToFifteenLowByteFirst) {
    const AddressCase cases[] = {
        {0x1234, "34 12"}, {0, "00 00"},          {0x00FF, "FF 00"},
        {0xFF00, "00 FF"}, {0x7FFF1234, "34 12"}, {0x00010000, "00 00"},
        {-1, "FF FF"},     {-2, "FE FF"},         {static_cast<int>(0x80000010u), "10 00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TwoByteAddress(c.address), Hex(c.expected)) << "address " << c.address;
    }
}

TEST(WakeupStream, HasTheFixedFillAndNothingDoubled) {
    const struct {
        Bytes address;
        const char* expected;
    } cases[] = {
        {Hex("31 32 33"), "10 01 31 32 33 2F 30 31 32 33 34 35 36 37 38 10 03"},
        {{}, "10 01 2F 30 31 32 33 34 35 36 37 38 10 03"},
        {Hex("10 31"), "10 01 10 31 2F 30 31 32 33 34 35 36 37 38 10 03"},
    };
    for (const auto& c : cases) {
        const Bytes stream = BuildWakeupStream(c.address);
        EXPECT_EQ(stream, Hex(c.expected));
        EXPECT_EQ(stream.size(), c.address.size() + 14);
    }
}

// Any frame: head and tail single, length 5 + address + payload + the 0x10s of the body,
// and the undoubled body is exactly address, '/', payload.
TEST(LinkFrame, RandomFramesKeepTheirShapeAndBody) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> len(0, 40);
    std::uniform_int_distribution<int> pick(0, 5);
    const std::uint8_t alphabet[] = {0x10, 0x10, 0x01, 0x03, 0x2F, 0x41};
    auto randomBytes = [&] {
        Bytes b(static_cast<std::size_t>(len(rng)));
        for (auto& x : b) {
            x = alphabet[pick(rng)];
        }
        return b;
    };
    for (int round = 0; round < 2000; ++round) {
        const Bytes address = randomBytes();
        const Bytes payload = randomBytes();
        Bytes body = address;
        body.push_back(0x2F);
        body.insert(body.end(), payload.begin(), payload.end());
        const auto dles = static_cast<std::size_t>(std::count(body.begin(), body.end(), 0x10));

        const FrameBytes frame = BuildLinkFrame(address, payload);
        ASSERT_EQ(frame.size(), 5 + address.size() + payload.size() + dles);
        ASSERT_EQ(Bytes(frame.begin(), frame.begin() + 2), Hex("10 01"));
        ASSERT_EQ(Bytes(frame.end() - 2, frame.end()), Hex("10 03"));
        ASSERT_EQ(UndoubleFrameBody(frame.data() + 2, frame.size() - 4), body);
    }
}

// The frame byte by byte, as the format reads: the yardstick for the builder's block copies.
Bytes FrameByteByByte(const Bytes& address, const Bytes& payload) {
    Bytes frame = {0x10, 0x01};
    auto put = [&frame](std::uint8_t b) {
        frame.push_back(b);
        if (b == 0x10) {
            frame.push_back(b);
        }
    };
    std::for_each(address.begin(), address.end(), put);
    frame.push_back(0x2F);
    std::for_each(payload.begin(), payload.end(), put);
    frame.push_back(0x10);
    frame.push_back(0x03);
    return frame;
}

// Bodies short and long (copied and searched in words or chunks at once, a body with 0x10
// written again with its doubled bytes), with one 0x10 put at each place where a pass or a
// block begins or ends: first and last byte, both sides of a word, the address.
TEST(LinkFrame, A0x10AnywhereInShortAndLongBodiesIsDoubled) {
    const Bytes address = Hex("31 33 39 30 30 30 30 30 30 30 30");
    const std::size_t sizes[] = {0, 1, 7, 8, 9, 15, 16, 17, 243, 244, 245, 246, 1000, 4096};
    for (const std::size_t size : sizes) {
        Bytes payload(size);
        for (std::size_t i = 0; i < size; ++i) {
            payload[i] = static_cast<std::uint8_t>(0x20 + i % 0x50);  // never 0x10
        }
        ASSERT_EQ(BuildLinkFrame(address, payload), FrameByteByByte(address, payload))
            << size << " bytes, no 0x10";
        const std::size_t places[] = {0, 1, 6, 7, 8, 9, size / 2, size - 2, size - 1};
        for (const std::size_t at : places) {
            if (at >= size) {
                continue;
            }
            Bytes one = payload;
            one[at] = 0x10;
            ASSERT_EQ(BuildLinkFrame(address, one), FrameByteByByte(address, one))
                << size << " bytes, 0x10 at " << at;
        }
        for (const std::size_t at : {std::size_t{0}, address.size() - 1}) {
            Bytes inAddress = address;
            inAddress[at] = 0x10;
            ASSERT_EQ(BuildLinkFrame(inAddress, payload), FrameByteByByte(inAddress, payload))
                << size << " bytes, 0x10 at " << at << " of the address";
        }
    }
}

// Address and payload are each copied in chunks of 16 or 32 bytes, four at a time, with a last
// chunk that may overlap the one before it, and words of 8 and 4 bytes below 16: a 0x10 at
// any place of any such length, in either part, is found.
TEST(LinkFrame, A0x10AtEveryPlaceAroundTheChunkSizesIsDoubled) {
    const std::size_t lengths[] = {0,  1,   2,   3,   4,   5,   7,   8,   9,   12, 15, 16,
                                   17, 31,  32,  33,  47,  48,  49,  63,  64,  65, 79, 80,
                                   81, 127, 128, 129, 159, 160, 161, 255, 256, 257};
    for (const std::size_t length : lengths) {
        Bytes clean(length);
        for (std::size_t i = 0; i < length; ++i) {
            clean[i] = static_cast<std::uint8_t>(0x11 + i % 0xE0);  // never 0x10
        }
        const Bytes shortAddress = Hex("31 33");
        ASSERT_EQ(BuildLinkFrame(clean, clean), FrameByteByByte(clean, clean)) << length;
        for (std::size_t at = 0; at < length; ++at) {
            Bytes one = clean;
            one[at] = 0x10;
            ASSERT_EQ(BuildLinkFrame(shortAddress, one), FrameByteByByte(shortAddress, one))
                << length << " bytes of payload, 0x10 at " << at;
            ASSERT_EQ(BuildLinkFrame(one, clean), FrameByteByByte(one, clean))
                << length << " bytes of address, 0x10 at " << at;
        }
    }
}

// A long payload decides where the frame starts in its storage (so that the payload lands
// where its source lies within 16 bytes); from every place of the source, with and without a
// 0x10 (which grows the storage), the bytes are the same.
TEST(LinkFrame, APayloadFromAnyPlaceGivesTheSameFrame) {
    const Bytes address = Hex("31 33 39 30 30 30 30 30 30 30 30");
    alignas(16) static std::uint8_t source[16 + 1100];
    for (const std::size_t length : {std::size_t{63}, std::size_t{64}, std::size_t{1012}}) {
        for (const bool withDle : {false, true}) {
            Bytes payload(length);
            for (std::size_t i = 0; i < length; ++i) {
                payload[i] = static_cast<std::uint8_t>(0x11 + i % 0xE0);
            }
            if (withDle) {
                payload[length / 2] = 0x10;
            }
            const Bytes expected = FrameByteByByte(address, payload);
            for (std::size_t shift = 0; shift < 16; ++shift) {
                std::copy(payload.begin(), payload.end(), source + shift);
                const FrameBytes frame = BuildLinkFrame(address, source + shift, length);
                ASSERT_EQ(frame, expected)
                    << length << " bytes, 0x10: " << withDle << ", source shifted " << shift;
                ASSERT_EQ(frame[0], 0x10);
                ASSERT_EQ(frame[frame.size() - 1], 0x03);
            }
        }
    }
}

TEST(LinkFrame, ANullPayloadIsAnEmptyOne) {
    EXPECT_EQ(BuildLinkFrame(Hex("31"), nullptr, 5), Hex("10 01 31 2F 10 03"));
    EXPECT_EQ(BuildLinkFrame({}, nullptr, 0), Hex("10 01 2F 10 03"));
}

TEST(UndoubleFrameBody, MakesDoubledDlesSingle) {
    const Bytes onLine = Hex("31 10 10 32 2F 01 10 10 03");
    EXPECT_EQ(UndoubleFrameBody(onLine.data(), onLine.size()), Hex("31 10 32 2F 01 10 03"));
    EXPECT_TRUE(UndoubleFrameBody(nullptr, 0).empty());
}

}  // namespace
