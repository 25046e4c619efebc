#include "core/TextCodec.h"

#include <cstdio>

#include "core/GbkConversion.h"

namespace qvr::runner {

namespace {

void AppendEscaped(std::string& out, unsigned char byte) {
    char esc[5];
    std::snprintf(esc, sizeof esc, "\\x%02X", byte);
    out += esc;
}

}  // namespace

std::string GbkToUtf8(const Text& gbk) {
    std::string out;
    if (ConvertGbkToUtf8(gbk.data(), gbk.size(), out)) {
        return out;
    }
    // Character by character: a GBK character is one byte below 0x80 or two bytes. A byte that
    // starts no convertible character is shown as \xHH and the next one is tried.
    out.clear();
    std::size_t i = 0;
    while (i < gbk.size()) {
        const auto byte = static_cast<unsigned char>(gbk[i]);
        if (byte < 0x80) {
            out.push_back(gbk[i]);
            ++i;
            continue;
        }
        std::string piece;
        if (i + 1 < gbk.size() && ConvertGbkToUtf8(gbk.data() + i, 2, piece)) {
            out += piece;
            i += 2;
            continue;
        }
        AppendEscaped(out, byte);
        ++i;
    }
    return out;
}

std::string EscapeControlBytes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            AppendEscaped(out, byte);
        } else {
            out += c;
        }
    }
    return out;
}

bool Utf8ToGbk(const std::string& utf8, Text& out) {
    out.clear();
    return ConvertUtf8ToGbk(utf8, out);
}

}  // namespace qvr::runner
