#include "host/win32/WidePath.h"

#include <windows.h>

#include <vector>

namespace {

// CreateDirectoryW refuses a plain path of more than MAX_PATH less 12 characters (room for a
// file name in 8.3 form), every other call one of MAX_PATH: the shorter bound serves both.
constexpr std::size_t kLongestPlainPath = MAX_PATH - 12;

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
    const std::wstring wide = WideFromUtf8(utf8);
    if (wide.size() <= kLongestPlainPath || IsPrefixed(wide)) {
        return wide;
    }
    return Prefixed(Absolute(wide));
}

std::wstring FullWidePath(const std::string& utf8) {
    const std::wstring wide = WideFromUtf8(utf8);
    if (wide.empty() || IsPrefixed(wide)) {
        return wide;
    }
    const std::wstring absolute = Absolute(wide);
    return absolute.size() <= kLongestPlainPath ? absolute : Prefixed(absolute);
}
