#include "apps/qvr-rtu-sim/HexText.h"

namespace qvr::sim {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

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

void AppendHexByte(std::string& out, std::uint8_t byte) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
}

}  // namespace

std::string FormatHex(const Bytes& bytes) {
    std::string out;
    for (std::uint8_t byte : bytes) {
        if (!out.empty()) {
            out += ' ';
        }
        AppendHexByte(out, byte);
    }
    return out;
}

bool ParseHex(const std::string& text, Bytes& out) {
    Bytes parsed;
    int high = -1;
    for (char c : text) {
        if (c == ' ' && high < 0) {
            continue;
        }
        int value = DigitValue(c);
        if (value < 0) {
            return false;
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
            out += "\\x";
            AppendHexByte(out, byte);
        }
    }
    return out;
}

}  // namespace qvr::sim
