// Thread names through SetThreadDescription, which Windows has from Windows 10 1607 on; it
// is looked up at run time, so that the host still starts on a system without it.
#include "host/ThreadName.h"

#include <windows.h>

namespace {

using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

FARPROC Kernel32Function(const char* name) {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel ? GetProcAddress(kernel, name) : nullptr;
}

std::wstring Widen(const std::string& utf8) {
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], n);
    }
    return wide;
}

std::string Narrow(const wchar_t* wide) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) {
        return std::string();
    }
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &utf8[0], n, nullptr, nullptr);
    utf8.resize(static_cast<std::size_t>(n - 1));
    return utf8;
}

}  // namespace

void NameThisThread(const std::string& utf8) {
    const auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void (*)()>(Kernel32Function("SetThreadDescription")));
    if (set) {
        set(GetCurrentThread(), Widen(utf8).c_str());
    }
}

std::string ThisThreadName() {
    const auto get = reinterpret_cast<GetDescription>(
        reinterpret_cast<void (*)()>(Kernel32Function("GetThreadDescription")));
    PWSTR wide = nullptr;
    if (!get || FAILED(get(GetCurrentThread(), &wide)) || !wide) {
        return std::string();
    }
    const std::string utf8 = Narrow(wide);
    LocalFree(wide);
    return utf8;
}
