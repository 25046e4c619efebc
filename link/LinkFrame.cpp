#include "link/LinkFrame.h"

#include <algorithm>
#include <cstring>

#include "link/LinkBytes.h"

namespace qvr::link {
namespace {

// Up to this many body bytes the calls of a search and of block copies cost more than going
// over the bytes once in a plain loop.
constexpr std::size_t kShortBody = 256;

// The first occurrence of value in [from, end), or end.
const std::uint8_t* FindByte(const std::uint8_t* from, const std::uint8_t* end,
                             std::uint8_t value) {
    if (from == end) {
        return end;
    }
    const void* hit = std::memchr(from, value, static_cast<std::size_t>(end - from));
    return hit ? static_cast<const std::uint8_t*>(hit) : end;
}

// How many times value occurs in [first, end).
std::size_t CountOf(const std::uint8_t* first, const std::uint8_t* end, std::uint8_t value) {
    return static_cast<std::size_t>(std::count(first, end, value));
}

// Writes [bytes, end) to out with every value doubled and returns the end written. The runs
// between two occurrences go as blocks; an occurrence right after another needs no search,
// so a body dense with them costs a loop over its bytes, not a call a byte.
std::uint8_t* CopyDoubled(std::uint8_t* out, const std::uint8_t* bytes, const std::uint8_t* end,
                          std::uint8_t value) {
    const std::uint8_t* rest = bytes;
    while (rest != end) {
        if (*rest == value) {
            *out++ = value;
            *out++ = value;
            ++rest;
            continue;
        }
        const std::uint8_t* const hit = FindByte(rest, end, value);
        const auto run = static_cast<std::size_t>(hit - rest);
        std::memcpy(out, rest, run);
        out += run;
        rest = hit;
    }
    return out;
}

// Sixteen bytes as one value: the compiler gives it the machine's vector registers where it
// has them and pairs of words elsewhere.
using Chunk = std::uint8_t __attribute__((vector_size(16)));

Chunk LoadChunk(const std::uint8_t* bytes) {
    Chunk chunk;
    std::memcpy(&chunk, bytes, sizeof chunk);
    return chunk;
}

void StoreChunk(std::uint8_t* out, Chunk chunk) {
    std::memcpy(out, &chunk, sizeof chunk);
}

// Whether any byte of a comparison result is set.
bool AnySet(Chunk hits) {
    std::uint64_t halves[2];
    std::memcpy(halves, &hits, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// A word has the value in one of its bytes when the word XOR the value in every byte has a
// zero byte.
bool WordHas(std::uint64_t word, std::uint64_t pattern) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    const std::uint64_t x = word ^ pattern;
    return ((x - kOnes) & ~x & kHighs) != 0;
}

// Copies count bytes to out and tells whether value was among them, in one pass: every chunk
// is compared as it is stored. The last chunk is the one that ends at the last byte, even if
// it overlaps the one before; only the copy of a body with the value in it is wasted, and
// the copy stops at the first block of 64 bytes that holds one.
bool CopyNoting(std::uint8_t* out, const std::uint8_t* bytes, std::size_t count,
                std::uint8_t value) {
    if (count >= sizeof(Chunk)) {
        Chunk pattern;
        for (auto i = 0u; i < sizeof pattern; ++i) {
            pattern[i] = value;
        }
        std::size_t i = 0;
        for (; i + 4 * sizeof(Chunk) <= count; i += 4 * sizeof(Chunk)) {
            const Chunk a = LoadChunk(bytes + i);
            const Chunk b = LoadChunk(bytes + i + 16);
            const Chunk c = LoadChunk(bytes + i + 32);
            const Chunk d = LoadChunk(bytes + i + 48);
            StoreChunk(out + i, a);
            StoreChunk(out + i + 16, b);
            StoreChunk(out + i + 32, c);
            StoreChunk(out + i + 48, d);
            const auto hits = (a == pattern) | (b == pattern) | (c == pattern) | (d == pattern);
            if (AnySet(reinterpret_cast<Chunk>(hits))) {
                return true;
            }
        }
        Chunk seen{};
        for (; i + sizeof(Chunk) <= count; i += sizeof(Chunk)) {
            const Chunk a = LoadChunk(bytes + i);
            StoreChunk(out + i, a);
            seen |= reinterpret_cast<Chunk>(a == pattern);
        }
        if (i < count) {
            const Chunk a = LoadChunk(bytes + count - sizeof(Chunk));
            StoreChunk(out + count - sizeof(Chunk), a);
            seen |= reinterpret_cast<Chunk>(a == pattern);
        }
        return AnySet(seen);
    }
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

// Writes bytes to out with every value doubled, byte by byte. Returns the end written.
std::uint8_t* PutDoubled(std::uint8_t* out, const std::uint8_t* bytes, std::size_t count,
                         std::uint8_t value) {
    for (std::size_t i = 0; i < count; ++i) {
        *out++ = bytes[i];
        if (bytes[i] == value) {
            *out++ = value;
        }
    }
    return out;
}

// The frame of a short body, put together on the stack and then copied once into a vector
// of its size (a vector grown by resize would write zeros first). The first pass copies
// and looks for 0x10 at once; only a body that has one is gone over again, byte by byte.
std::vector<std::uint8_t> BuildShortFrame(const std::vector<std::uint8_t>& address,
                                          const std::uint8_t* payload, std::size_t length) {
    std::uint8_t bytes[2 + 2 * kShortBody + 1 + 2];
    std::uint8_t* out = bytes;
    *out++ = kDle;
    *out++ = kSoh;
    bool found = CopyNoting(out, address.data(), address.size(), kDle);
    out += address.size();
    *out++ = kSeparator;
    found = CopyNoting(out, payload, length, kDle) || found;
    out += length;
    if (found) {
        out = PutDoubled(bytes + 2, address.data(), address.size(), kDle);
        *out++ = kSeparator;
        out = PutDoubled(out, payload, length, kDle);
    }
    *out++ = kDle;
    *out++ = kEtx;
    return std::vector<std::uint8_t>(bytes, out);
}

}  // namespace

std::vector<std::uint8_t> TextAddress(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::vector<std::uint8_t> TwoByteAddress(int address) {
    const auto bits = static_cast<unsigned int>(address);
    return {static_cast<std::uint8_t>(bits & 0xFFu),
            static_cast<std::uint8_t>((bits >> 8) & 0xFFu)};
}

// A long body: one search for the first 0x10 of each part decides the size, so a body
// without one (the usual case) is read once by the search and once by its block copy. Only a
// body with 0x10 bytes is counted through. Either way the frame is allocated once, at its
// final size.
std::vector<std::uint8_t> BuildLinkFrame(const std::vector<std::uint8_t>& address,
                                         const std::uint8_t* payload, std::size_t length) {
    if (payload == nullptr) {
        length = 0;
    }
    if (address.size() + length <= kShortBody) {
        return BuildShortFrame(address, payload, length);
    }
    const std::uint8_t* const addressEnd = address.data() + address.size();
    const std::uint8_t* const payloadEnd = payload + length;
    const std::uint8_t* const addressFirst = FindByte(address.data(), addressEnd, kDle);
    const std::uint8_t* const payloadFirst = FindByte(payload, payloadEnd, kDle);

    std::vector<std::uint8_t> frame;
    if (addressFirst == addressEnd && payloadFirst == payloadEnd) {
        frame.reserve(2 + address.size() + 1 + length + 2);
        frame.push_back(kDle);
        frame.push_back(kSoh);
        frame.insert(frame.end(), address.data(), addressEnd);
        frame.push_back(kSeparator);
        frame.insert(frame.end(), payload, payloadEnd);
        frame.push_back(kDle);
        frame.push_back(kEtx);
        return frame;
    }
    // With 0x10 bytes the frame is written in place; its zeros first cost less than growing
    // it a run at a time.
    const std::size_t doubled =
        CountOf(addressFirst, addressEnd, kDle) + CountOf(payloadFirst, payloadEnd, kDle);
    frame.resize(2 + address.size() + 1 + length + doubled + 2);
    std::uint8_t* out = frame.data();
    *out++ = kDle;
    *out++ = kSoh;
    out = CopyDoubled(out, address.data(), addressEnd, kDle);
    *out++ = kSeparator;
    out = CopyDoubled(out, payload, payloadEnd, kDle);
    *out++ = kDle;
    *out = kEtx;
    return frame;
}

std::vector<std::uint8_t> BuildLinkFrame(const std::vector<std::uint8_t>& address,
                                         const std::vector<std::uint8_t>& payload) {
    return BuildLinkFrame(address, payload.data(), payload.size());
}

}  // namespace qvr::link
