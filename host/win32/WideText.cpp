/*
 * Converts between UTF-8 and UTF-16, asking the system for the length first and then filling a
 * string of exactly that size.
 */
#include "host/win32/WideText.h"

#include <windows.h>

#include <climits>

std::wstring WideFromUtf8(const std::string& utf8) {
    // The system calls take an int length and reject zero, so empty and oversized input both give
    // an empty string.
    if (utf8.empty() || utf8.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::wstring();
    }
    const int n = static_cast<int>(utf8.size());
    // The length is passed explicitly, so no terminating zero is counted, and zeros inside the
    // text are kept.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, nullptr, 0);
    if (length <= 0) {
        return std::wstring();
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, wide.data(), length);
    return wide;
}

std::string Utf8FromWide(const wchar_t* wide, std::size_t size) {
    if (size == 0 || size > static_cast<std::size_t>(INT_MAX)) {
        return std::string();
    }
    const int n = static_cast<int>(size);
    // The result counts bytes, not characters: the single unit U+00E9 needs 2.
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, n, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return std::string();
    }
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, n, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

std::string Utf8FromWide(const std::wstring& wide) {
    return Utf8FromWide(wide.data(), wide.size());
}
