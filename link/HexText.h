// Bytes as hex text and back, as logs, configurations and tests write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvr::link {

// "10 01 2F 10 03": upper-case pairs separated by single spaces; no bytes give "".
std::string FormatHex(const std::uint8_t* data, std::size_t length);
std::string FormatHex(const std::vector<std::uint8_t>& bytes);

// Reads hex digit pairs ("4F4B", "4f 4b"; white space allowed between pairs, not inside one).
// False, with out unchanged, for an odd number of digits or any other character.
bool ParseHex(const std::string& text, std::vector<std::uint8_t>& out);

// The upper-case digit of a value 0 to 15.
char HexDigit(unsigned value);

}  // namespace qvr::link
