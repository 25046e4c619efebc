/*
 * Builds the modem dial command for a number, checks a number against the length of that same
 * command, and makes a number readable for the log.
 */
#include "channel/rules/DialText.h"

#include <algorithm>

namespace qvr::channel {
namespace {

constexpr std::size_t kAtPrefixChars = 2;  // "AT"
constexpr std::size_t kEndChars = 1;       // CR

bool IsDialableByte(unsigned char b) {
    return b >= 0x20 && b < 0x7F && b != ';';
}

}  // namespace

Text BuildDialText(int dialType, const Text& number) {
    if (dialType == 0) {
        return "ATDT" + number + "\r";
    }
    return "ATD" + number + ";\r";
}

bool IsDialableNumber(int dialType, const Text& number) {
    if (number.empty()) {
        return false;
    }
    const bool printable = std::all_of(number.begin(), number.end(), [](char c) {
        return IsDialableByte(static_cast<unsigned char>(c));
    });
    // Both forms add two counted characters to the number, "DT" or "D" and ";". So 38 characters
    // give 40 and pass, while 39 give 41 and are refused.
    return printable && BuildDialText(dialType, number).size() - kAtPrefixChars - kEndChars <=
                            kMaxDialCommandChars;
}

Text EscapeNumberForLog(const Text& number) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    Text out;
    for (char c : number) {
        const auto b = static_cast<unsigned char>(c);
        if (IsDialableByte(b) && c != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
    return out;
}

}  // namespace qvr::channel
