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

// How far above its source, within a page, the output starts. A copy that lands a little
// above its source (less than its length) runs from the last chunk down; the others from the
// first chunk up. 2,090 puts the output's chunks on a different line-up from the source's.
const std::size_t kAheads[] = {2090, 1, 33, 4095};

constexpr std::size_t kPage = 4096;

// Copies in, placed shift bytes into its buffer, to ahead bytes further into a page than that,
// with guard bytes on both sides; fails the test if a guard moved.
bool CopyGuarded(const Form& form, const Bytes& in, std::size_t shift, std::size_t ahead,
                 Bytes& copied) {
    alignas(kPage) static std::uint8_t source[32 + 8192];
    alignas(kPage) static std::uint8_t output[3 * kPage + 8192];
    std::copy(in.begin(), in.end(), source + shift);
    std::uint8_t* const out = output + kPage + (shift + ahead) % kPage;
    std::fill(out - kGuardBytes, out + in.size() + kGuardBytes, kGuard);
    const bool found = form.copy(out, source + shift, in.size(), kValue);
    for (std::size_t i = 1; i <= kGuardBytes; ++i) {
        EXPECT_EQ(out[-static_cast<std::ptrdiff_t>(i)], kGuard)
            << "written before the output, " << in.size() << " bytes";
        EXPECT_EQ(out[in.size() - 1 + i], kGuard)
            << "written after the output, " << in.size() << " bytes";
    }
    copied.assign(out, out + in.size());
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
                for (const std::size_t ahead : kAheads) {
                    const Bytes in = Clean(length);
                    Bytes copied;
                    EXPECT_FALSE(CopyGuarded(form, in, shift, ahead, copied))
                        << form.name << ", " << length << " bytes, shifted " << shift << ", output "
                        << ahead << " ahead";
                    EXPECT_EQ(copied, in) << form.name << ", " << length << " bytes, shifted "
                                          << shift << ", output " << ahead << " ahead";
                }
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
                for (const std::size_t ahead : kAheads) {
                    for (std::size_t at = 0; at < length; ++at) {
                        Bytes in = Clean(length);
                        in[at] = kValue;
                        Bytes copied;
                        ASSERT_TRUE(CopyGuarded(form, in, shift, ahead, copied))
                            << form.name << ", " << length << " bytes, shifted " << shift
                            << ", output " << ahead << " ahead, value at " << at;
                        ASSERT_EQ(copied, in);
                    }
                }
            }
        }
    }
}

}  // namespace
