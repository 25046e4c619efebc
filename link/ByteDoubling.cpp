/*
 * Doubles one byte value in a buffer and undoes it by halving runs. DoubleByte sizes its result
 * exactly before WriteDoubled fills it, and UndoubleFrameBody is UndoubleByte with kDle as the
 * value.
 */
#include "link/ByteDoubling.h"

#include <algorithm>
#include <cstring>

#include "link/LinkBytes.h"

namespace qvr::link {

std::uint8_t* WriteDoubled(std::uint8_t* out, const std::uint8_t* bytes, std::size_t length,
                           std::uint8_t value) {
    const std::uint8_t* rest = bytes;
    const std::uint8_t* const end = bytes + length;
    while (rest != end) {
        if (*rest == value) {
            *out++ = value;
            *out++ = value;
            ++rest;
            continue;
        }
        const void* hit = std::memchr(rest, value, static_cast<std::size_t>(end - rest));
        // Without a hit the run reaches the end and the loop stops after it. The run is never
        // empty, since the byte at rest is not value here.
        const std::uint8_t* const next = hit ? static_cast<const std::uint8_t*>(hit) : end;
        const auto run = static_cast<std::size_t>(next - rest);
        std::memcpy(out, rest, run);
        out += run;
        rest = next;
    }
    return out;
}

std::vector<std::uint8_t> DoubleByte(const std::vector<std::uint8_t>& bytes, std::uint8_t value) {
    // WriteDoubled checks no bounds, so this count must be exact: 41 10 10 42 with value 10 needs
    // 4 + 2 = 6 bytes.
    const auto copies = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), value));
    std::vector<std::uint8_t> out(bytes.size() + copies);
    WriteDoubled(out.data(), bytes.data(), bytes.size(), value);
    return out;
}

std::vector<std::uint8_t> UndoubleByte(const std::vector<std::uint8_t>& bytes, std::uint8_t value) {
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (bytes[i] != value) {
            out.push_back(bytes[i++]);
            continue;
        }
        std::size_t run = 0;
        while (i < bytes.size() && bytes[i] == value) {
            ++run;
            ++i;
        }
        // Halved only once the whole run is counted: five copies give two.
        out.insert(out.end(), run / 2, value);
    }
    return out;
}

std::vector<std::uint8_t> UndoubleFrameBody(const std::uint8_t* body, std::size_t length) {
    if (length == 0) {
        return {};
    }
    return UndoubleByte(std::vector<std::uint8_t>(body, body + length), kDle);
}

}  // namespace qvr::link
