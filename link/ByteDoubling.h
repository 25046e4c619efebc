// Doubling of one byte value inside a frame body, and its inverse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvr::link {

// Writes length bytes to out with every occurrence of value written twice, and returns the end
// written; out has room for length bytes plus one per occurrence. The runs between two
// occurrences are copied as blocks, and an occurrence right after another needs no search, so a
// body without value costs about a memcpy and one dense with it a loop over its bytes.
std::uint8_t* WriteDoubled(std::uint8_t* out, const std::uint8_t* bytes, std::size_t length,
                           std::uint8_t value);

// Every occurrence of value becomes two adjacent occurrences; all other bytes keep their
// order. Linear in the input: the result is built in a new buffer.
std::vector<std::uint8_t> DoubleByte(const std::vector<std::uint8_t>& bytes, std::uint8_t value);

// Every run of k adjacent copies of value becomes k / 2 copies (rounded down): a doubled
// pair becomes one byte, a lone copy is dropped, three become one. All other bytes keep
// their order. UndoubleByte(DoubleByte(x, v), v) == x for every x.
std::vector<std::uint8_t> UndoubleByte(const std::vector<std::uint8_t>& bytes, std::uint8_t value);

// The body of a link frame as it stood on the line (the bytes between the head 10 01 and
// the tail 10 03), with its doubled 0x10 bytes made single again.
std::vector<std::uint8_t> UndoubleFrameBody(const std::uint8_t* body, std::size_t length);

}  // namespace qvr::link
