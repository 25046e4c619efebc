/*
 * Converts between GBK and UTF-8 by way of UTF-16. Each half of the way calls the system twice,
 * first to measure the result and then to fill a buffer of that size. A successful conversion
 * appends to out and leaves what it held in place.
 */
#include "core/GbkConversion.h"

#include <windows.h>

#include <climits>

namespace qvr::runner {

namespace {

constexpr UINT kGbkCodePage = 936;

bool ToWide(UINT codePage, const char* data, std::size_t size, std::wstring& wide) {
    wide.clear();
    // MultiByteToWideChar reports a length of 0 as an error, so empty text is settled as a success
    // before the call.
    if (size == 0) {
        return true;
    }
    if (size > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    const int n = static_cast<int>(size);
    // MB_ERR_INVALID_CHARS makes a malformed sequence fail the call instead of coming out as a
    // replacement character.
    const int length = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, data, n, nullptr, 0);
    if (length <= 0) {
        return false;
    }
    wide.resize(static_cast<std::size_t>(length));
    return MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, data, n, wide.data(), length) ==
           length;
}

// usedDefault: null for UTF-8, which has every character (and takes no such flag).
bool FromWide(UINT codePage, DWORD flags, const std::wstring& wide, std::string& out,
              BOOL* usedDefault) {
    if (wide.empty()) {
        return true;
    }
    const int n = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(codePage, flags, wide.data(), n, nullptr, 0, nullptr, usedDefault);
    if (length <= 0 || (usedDefault && *usedDefault)) {
        return false;
    }
    // With 3 bytes already in out and a length of 4, out grows to 7 and the write begins at offset
    // 3.
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(length));
    return WideCharToMultiByte(codePage, flags, wide.data(), n, out.data() + start, length, nullptr,
                               usedDefault) == length &&
           !(usedDefault && *usedDefault);
}

}  // namespace

bool ConvertGbkToUtf8(const char* data, std::size_t size, std::string& out) {
    std::wstring wide;
    return ToWide(kGbkCodePage, data, size, wide) && FromWide(CP_UTF8, 0, wide, out, nullptr);
}

// WC_NO_BEST_FIT_CHARS keeps a missing character from turning into a similar one unnoticed; it
// sets usedDefault instead, and FromWide fails.
bool ConvertUtf8ToGbk(const std::string& utf8, Text& out) {
    std::wstring wide;
    BOOL usedDefault = FALSE;
    // A character GBK lacks would come out as '?': refuse it instead.
    return ToWide(CP_UTF8, utf8.data(), utf8.size(), wide) &&
           FromWide(kGbkCodePage, WC_NO_BEST_FIT_CHARS, wide, out, &usedDefault);
}

}  // namespace qvr::runner
