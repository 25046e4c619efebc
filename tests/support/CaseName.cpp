/*
 * Builds names in one pass over the text, byte by byte, with no shared state. Different inputs can
 * give the same name ("a b" and "A-B" both give "AB"), and gtest refuses duplicate names within
 * one table.
 */
#include "tests/support/CaseName.h"

#include <cctype>

std::string CaseName(const std::string& text) {
    std::string name;
    bool wordStart = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool startsNumber = c == '-' && i + 1 < text.size() &&
                                  std::isdigit(static_cast<unsigned char>(text[i + 1]));
        // A minus is a sign only with a digit after it and no letter or digit before it: "-1"
        // gives "Minus1", while in "3-4" it merely separates, giving "34".
        if (startsNumber && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
            name += "Minus";
            wordStart = false;
        } else if (std::isalnum(c) != 0) {
            name += wordStart ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
            wordStart = false;
        } else {
            wordStart = true;
        }
    }
    return name.empty() ? "Empty" : name;
}

std::string BytesName(const std::string& bytes) {
    if (bytes.empty()) {
        return "Empty";
    }
    if (bytes.size() > 20) {
        return std::to_string(bytes.size()) + "Bytes";
    }
    static const char kDigits[] = "0123456789ABCDEF";
    std::string name;
    for (const char ch : bytes) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // The 0x80 bound keeps out bytes that some locales count as letters.
        if (c < 0x80 && std::isalnum(c) != 0) {
            name += ch;
        } else {
            name += "_x";
            name += kDigits[c >> 4];
            name += kDigits[c & 0x0F];
        }
    }
    return name;
}
