#include "core/GbkConversion.h"

#include <iconv.h>

#include <cerrno>

namespace qvr::runner {

namespace {

// One conversion descriptor per thread and direction, opened at its first use and kept:
// opening one takes the C library's process-wide lock of its converters, which every
// channel's thread would otherwise wait on for every line. iconv_t is not safe to share
// between threads.
class Converter {
public:
    Converter(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~Converter() {
        if (ok()) {
            iconv_close(m_cd);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    // False at an invalid or incomplete sequence. Each call starts from the initial state,
    // whatever the one before left.
    bool Convert(const char* data, std::size_t size, std::string& out) {
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        // iconv does not write through its input pointer; it only takes it as char**.
        char* in = const_cast<char*>(data);
        size_t inLeft = size;
        char buf[256];
        while (inLeft > 0) {
            char* o = buf;
            size_t oLeft = sizeof buf;
            const size_t r = iconv(m_cd, &in, &inLeft, &o, &oLeft);
            out.append(buf, static_cast<size_t>(o - buf));
            if (r == static_cast<size_t>(-1) && errno != E2BIG) {
                return false;
            }
        }
        return true;
    }

private:
    iconv_t m_cd;
};

}  // namespace

bool ConvertGbkToUtf8(const char* data, std::size_t size, std::string& out) {
    thread_local Converter conv("UTF-8", "GBK");
    return conv.ok() && conv.Convert(data, size, out);
}

bool ConvertUtf8ToGbk(const std::string& utf8, Text& out) {
    thread_local Converter conv("GBK", "UTF-8");
    return conv.ok() && conv.Convert(utf8.data(), utf8.size(), out);
}

}  // namespace qvr::runner
