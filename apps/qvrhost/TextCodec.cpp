#include "TextCodec.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>

namespace qvr::runner {

namespace {

// One conversion descriptor for one call; iconv_t is not safe to share between threads.
class Converter {
public:
    Converter(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~Converter() {
        if (ok())
            iconv_close(m_cd);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    // Converts as much as it can; returns false at an invalid or incomplete sequence, with
    // in and inLeft pointing at it.
    bool Convert(char*& in, size_t& inLeft, std::string& out) {
        char buf[256];
        while (inLeft > 0) {
            char* o = buf;
            size_t oLeft = sizeof buf;
            const size_t r = iconv(m_cd, &in, &inLeft, &o, &oLeft);
            out.append(buf, static_cast<size_t>(o - buf));
            if (r == static_cast<size_t>(-1) && errno != E2BIG)
                return false;
        }
        return true;
    }

private:
    iconv_t m_cd;
};

void AppendEscaped(std::string& out, unsigned char byte) {
    char esc[5];
    std::snprintf(esc, sizeof esc, "\\x%02X", byte);
    out += esc;
}

}  // namespace

std::string GbkToUtf8(const Text& gbk) {
    std::string out;
    Converter conv("UTF-8", "GBK");
    std::string copy = gbk;
    char* in = copy.data();
    size_t inLeft = copy.size();
    if (!conv.ok()) {
        for (unsigned char c : gbk)
            c < 0x80 ? out.push_back(static_cast<char>(c)) : AppendEscaped(out, c);
        return out;
    }
    while (!conv.Convert(in, inLeft, out)) {
        // Show the offending byte and go on with the next one.
        AppendEscaped(out, static_cast<unsigned char>(*in));
        ++in;
        --inLeft;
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
    Converter conv("GBK", "UTF-8");
    if (!conv.ok())
        return false;
    std::string copy = utf8;
    char* in = copy.data();
    size_t inLeft = copy.size();
    return conv.Convert(in, inLeft, out);
}

}  // namespace qvr::runner
