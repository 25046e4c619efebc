// Copying bytes while looking for one value among them, in one pass: what building a frame
// does with a body that (usually) has no 0x10 in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qvr::link {

// The two forms CopyNoting chooses from for 16 bytes or more, for the tests to hold both to
// the same answers. The portable one goes 16 bytes at a time; the wide one 32 bytes at a
// time, and may be called only when kWideCopyAvailable.
bool CopyNotingPortable(std::uint8_t* out, const std::uint8_t* bytes, std::size_t count,
                        std::uint8_t value);
bool CopyNotingWide(std::uint8_t* out, const std::uint8_t* bytes, std::size_t count,
                    std::uint8_t value);
// Whether the wide form may run here: false before the library's initialisation has run.
extern const bool kWideCopyAvailable;

// A word has the value in one of its bytes when the word XOR the value in every byte has a
// zero byte.
inline bool WordHas(std::uint64_t word, std::uint64_t pattern) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    const std::uint64_t x = word ^ pattern;
    return ((x - kOnes) & ~x & kHighs) != 0;
}

// Fewer than 16 bytes (an address, a short payload): two words that may overlap, or a byte
// at a time below 4. Inline, as the call would cost more than the copy.
inline bool CopyNotingFew(std::uint8_t* out, const std::uint8_t* bytes, std::size_t count,
                          std::uint8_t value) {
    const std::uint64_t pattern = 0x0101010101010101u * value;
    if (count >= 8) {
        std::uint64_t first;
        std::uint64_t last;
        std::memcpy(&first, bytes, 8);
        std::memcpy(&last, bytes + count - 8, 8);
        std::memcpy(out, &first, 8);
        std::memcpy(out + count - 8, &last, 8);
        return WordHas(first, pattern) || WordHas(last, pattern);
    }
    if (count >= 4) {
        std::uint32_t first;
        std::uint32_t last;
        std::memcpy(&first, bytes, 4);
        std::memcpy(&last, bytes + count - 4, 4);
        std::memcpy(out, &first, 4);
        std::memcpy(out + count - 4, &last, 4);
        return WordHas((std::uint64_t{last} << 32) | first, pattern);
    }
    bool seen = false;
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = bytes[i];
        seen = seen || bytes[i] == value;
    }
    return seen;
}

// Copies count bytes from bytes to out and tells whether value was among them, with the
// fastest form this processor has. Below two wide chunks the wide form gains nothing.
inline bool CopyNoting(std::uint8_t* out, const std::uint8_t* bytes, std::size_t count,
                       std::uint8_t value) {
    if (count < 16) {
        return CopyNotingFew(out, bytes, count, value);
    }
    if (count >= 64 && kWideCopyAvailable) {
        return CopyNotingWide(out, bytes, count, value);
    }
    return CopyNotingPortable(out, bytes, count, value);
}

}  // namespace qvr::link
