/*
 * Converts pairs of hex digits, in either case and with white space allowed between pairs, to
 * bytes. Empty or blank text succeeds with no bytes; after a failure, out may hold the bytes
 * before the bad place.
 */
#include "HexText.h"

#include <cctype>

namespace qvr::runner {

namespace {
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
}  // namespace

bool ParseHexBytes(const std::string& text, ByteBuffer& out) {
    out.clear();
    // The first digit of an unfinished pair, or -1 for none. "1b" stores 1 here, then gives 1 * 16
    // + 11 = 27.
    int high = -1;
    for (char c : text) {
        // The cast is needed because isspace is undefined for negative char values.
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (high >= 0)
                return false;  // a digit pair split by white space
            continue;
        }
        const int v = HexValue(c);
        if (v < 0)
            return false;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return high < 0;
}

}  // namespace qvr::runner
