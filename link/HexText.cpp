/*
 * Turns bytes into hex text and back. Both FormatHex forms share one loop over HexDigit, while
 * ParseHex pairs up digits in a local vector and hands it over only once the whole text has
 * passed.
 */
#include "link/HexText.h"

#include <utility>

namespace qvr::link {
namespace {

int DigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

char HexDigit(unsigned value) {
    return "0123456789ABCDEF"[value & 0x0Fu];
}

std::string FormatHex(const std::uint8_t* data, std::size_t length) {
    std::string out;
    out.reserve(length * 3);
    for (std::size_t i = 0; i < length; ++i) {
        if (i != 0) {
            out += ' ';
        }
        out += HexDigit(data[i] >> 4);
        // HexDigit keeps the low four bits, so the unshifted byte gives its second digit: 0x2F
        // gives '2', then 'F'.
        out += HexDigit(data[i]);
    }
    return out;
}

std::string FormatHex(const std::vector<std::uint8_t>& bytes) {
    return FormatHex(bytes.data(), bytes.size());
}

bool ParseHex(const std::string& text, std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> parsed;
    // The first digit of an open pair, or -1 between pairs: "4f" holds 4 here, then stores 4 * 16
    // + 15 = 79.
    int high = -1;
    for (char c : text) {
        if (IsBlank(c) && high < 0) {
            continue;
        }
        const int value = DigitValue(c);
        if (value < 0) {
            return false;  // not a digit, or a pair split by white space
        }
        if (high < 0) {
            high = value;
        } else {
            parsed.push_back(static_cast<std::uint8_t>(high * 16 + value));
            high = -1;
        }
    }
    if (high >= 0) {
        return false;
    }
    out = std::move(parsed);
    return true;
}

}  // namespace qvr::link
