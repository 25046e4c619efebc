// Thread names through SetThreadDescription, which Windows has from Windows 10 1607 on; it
// is looked up at run time, so that the host still starts on a system without it.
#include "host/ThreadName.h"

#include <windows.h>

#include <cwchar>

#include "host/win32/WideText.h"

namespace {

using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

FARPROC Kernel32Function(const char* name) {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel ? GetProcAddress(kernel, name) : nullptr;
}

}  // namespace

void NameThisThread(const std::string& utf8) {
    const auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void (*)()>(Kernel32Function("SetThreadDescription")));
    if (set) {
        set(GetCurrentThread(), WideFromUtf8(utf8).c_str());
    }
}

std::string ThisThreadName() {
    const auto get = reinterpret_cast<GetDescription>(
        reinterpret_cast<void (*)()>(Kernel32Function("GetThreadDescription")));
    PWSTR wide = nullptr;
    if (!get || FAILED(get(GetCurrentThread(), &wide)) || !wide) {
        return std::string();
    }
    const std::string utf8 = Utf8FromWide(wide, std::wcslen(wide));
    LocalFree(wide);
    return utf8;
}
