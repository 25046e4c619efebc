// Hex byte strings as the configuration writes payloads: "0A1B2C", "0a 1b 2c".
#pragma once

#include "host/Text.h"

namespace qvr::runner {

// False when a character is neither a hex digit nor white space, or the digits are odd.
bool ParseHexBytes(const std::string& text, ByteBuffer& out);

}  // namespace qvr::runner
