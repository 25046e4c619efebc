// Bytes as the simulator shows them: hex for link traffic, escaped text for the modem.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/HexText.h"

namespace qvr::sim {

using Bytes = std::vector<std::uint8_t>;

using qvr::link::FormatHex;
using qvr::link::ParseHex;

// Printable ASCII as it is, CR and LF as \r and \n, anything else as \xHH.
std::string EscapeText(const Bytes& bytes);

}  // namespace qvr::sim
