/*
 * Turns raw bytes into printable text, one byte at a time.
 */
#include "apps/qvr-rtu-sim/HexText.h"

namespace qvr::sim {

std::string EscapeText(const Bytes& bytes) {
    std::string out;
    for (std::uint8_t byte : bytes) {
        if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += static_cast<char>(byte);
        } else {
            // A backslash lands here as well, as \x5C, so a literal "\n" in the data cannot be
            // taken for an escaped LF.
            out += "\\x";
            out += qvr::link::HexDigit(byte >> 4);
            out += qvr::link::HexDigit(byte);
        }
    }
    return out;
}

}  // namespace qvr::sim
