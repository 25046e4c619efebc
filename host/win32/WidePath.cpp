#include "host/win32/WidePath.h"

#include <windows.h>

#include <climits>
#include <vector>

namespace {

// CreateDirectoryW refuses a plain path of more than MAX_PATH less 12 characters (room for a
// file name in 8.3 form), every other call one of MAX_PATH: the shorter bound serves both.
constexpr std::size_t kLongestPlainPath = MAX_PATH - 12;

std::wstring ToWide(const std::string& utf8) {
    if (utf8.empty() || utf8.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::wstring();
    }
    const int n = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, nullptr, 0);
    if (length <= 0) {
        return std::wstring();
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, wide.data(), length);
    return wide;
}

bool IsPrefixed(const std::wstring& path) {
    return path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0;
}

std::wstring Absolute(const std::wstring& path) {
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return path;
    }
    std::vector<wchar_t> full(size);
    const DWORD n = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (n == 0 || n >= size) {
        return path;
    }
    return std::wstring(full.data(), n);
}

// "\\?\C:\..." or "\\?\UNC\server\share\..." of an absolute path.
std::wstring Prefixed(const std::wstring& absolute) {
    if (absolute.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + absolute.substr(2);
    }
    return L"\\\\?\\" + absolute;
}

}  // namespace

std::wstring WidePath(const std::string& utf8) {
    const std::wstring wide = ToWide(utf8);
    if (wide.size() <= kLongestPlainPath || IsPrefixed(wide)) {
        return wide;
    }
    return Prefixed(Absolute(wide));
}

std::wstring FullWidePath(const std::string& utf8) {
    const std::wstring wide = ToWide(utf8);
    if (wide.empty() || IsPrefixed(wide)) {
        return wide;
    }
    const std::wstring absolute = Absolute(wide);
    return absolute.size() <= kLongestPlainPath ? absolute : Prefixed(absolute);
}

std::string Utf8FromWide(const wchar_t* wide, std::size_t size) {
    if (size == 0 || size > static_cast<std::size_t>(INT_MAX)) {
        return std::string();
    }
    const int n = static_cast<int>(size);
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
