// Bytes as the simulator shows them: hex for link traffic, escaped text for the modem.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvr::sim {

using Bytes = std::vector<std::uint8_t>;

// "10 01 2F 10 03": upper-case pairs separated by single spaces; empty input gives "".
std::string FormatHex(const Bytes& bytes);

// Reads hex digits ("4F4B", "4f 4b"; spaces allowed between pairs) into out.
// False, with out unchanged, for an odd number of digits or any other character.
bool ParseHex(const std::string& text, Bytes& out);

// Printable ASCII as it is, CR and LF as \r and \n, anything else as \xHH.
std::string EscapeText(const Bytes& bytes);

}  // namespace qvr::sim
