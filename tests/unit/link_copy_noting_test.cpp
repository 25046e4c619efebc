// Copying while looking for a byte: both forms the frame builder chooses from give the same
// answer and the same bytes, whatever the length and wherever the byte is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "link/CopyNoting.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using CopyForm = bool (*)(std::uint8_t*, const std::uint8_t*, std::size_t, std::uint8_t);

constexpr std::uint8_t kValue = 0x10;
constexpr std::uint8_t kGuard = 0xEE;
constexpr std::size_t kGuardBytes = 40;

struct Form {
    const char* name;
    CopyForm copy;
    bool available;
};

std::vector<Form> Forms() {
    return {{"portable", qvr::link::CopyNotingPortable, true},
            {"wide", qvr::link::CopyNotingWide, qvr::link::kWideCopyAvailable},
            {"chosen", qvr::link::CopyNoting, true}};
}

// Bytes that are never the value, and differ from their neighbours.
Bytes Clean(std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>(0x11 + i % 0xD0);
    }
    return bytes;
}

// Where the source starts past a 32-byte boundary: the forms line their chunks up by it.
const std::size_t kShifts[] = {0, 1, 15, 16, 17, 31};

// Copies in, placed shift bytes into its buffer, into a buffer with guard bytes on both sides;
// fails the test if a guard moved.
bool CopyGuarded(const Form& form, const Bytes& in, std::size_t shift, Bytes& copied) {
    alignas(32) static std::uint8_t source[32 + 8192];
    std::copy(in.begin(), in.end(), source + shift);
    Bytes out(kGuardBytes + in.size() + kGuardBytes, kGuard);
    const bool found = form.copy(out.data() + kGuardBytes, source + shift, in.size(), kValue);
    for (std::size_t i = 0; i < kGuardBytes; ++i) {
        EXPECT_EQ(out[i], kGuard) << "written before the output, " << in.size() << " bytes";
        EXPECT_EQ(out[out.size() - 1 - i], kGuard)
            << "written after the output, " << in.size() << " bytes";
    }
    copied.assign(out.begin() + kGuardBytes, out.end() - kGuardBytes);
    return found;
}

const std::size_t kLengths[] = {0,   1,   3,   4,   7,   8,   15,  16,   17,   31,  32,
                                33,  63,  64,  65,  95,  96,  97,  127,  128,  129, 159,
                                160, 161, 191, 192, 255, 256, 257, 1000, 1024, 4097};

TEST(CopyNoting, WithoutTheValueEveryByteIsCopiedAndNothingIsFound) {
    for (const Form& form : Forms()) {
        if (!form.available) {
            continue;
        }
        for (const std::size_t length : kLengths) {
            for (const std::size_t shift : kShifts) {
                const Bytes in = Clean(length);
                Bytes copied;
                EXPECT_FALSE(CopyGuarded(form, in, shift, copied))
                    << form.name << ", " << length << " bytes, shifted " << shift;
                EXPECT_EQ(copied, in) << form.name << ", " << length << " bytes, shifted " << shift;
            }
        }
    }
}

TEST(CopyNoting, TheValueAnywhereIsFound) {
    for (const Form& form : Forms()) {
        if (!form.available) {
            continue;
        }
        for (const std::size_t length : kLengths) {
            for (const std::size_t shift : kShifts) {
                for (std::size_t at = 0; at < length; ++at) {
                    Bytes in = Clean(length);
                    in[at] = kValue;
                    Bytes copied;
                    ASSERT_TRUE(CopyGuarded(form, in, shift, copied))
                        << form.name << ", " << length << " bytes, shifted " << shift
                        << ", value at " << at;
                }
            }
        }
    }
}

}  // namespace
