#include "host/ProgramLocation.h"

#include <windows.h>

#include <vector>

// In the system's code page, like every path the runner hands to the C library.
Text ProgramDirectory() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            return Text();
        }
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const int size = WideCharToMultiByte(CP_ACP, 0, path.data(), static_cast<int>(path.size()),
                                         nullptr, 0, nullptr, nullptr);
    Text dir(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size <= 0 || WideCharToMultiByte(CP_ACP, 0, path.data(), static_cast<int>(path.size()),
                                         dir.data(), size, nullptr, nullptr) != size) {
        return Text();
    }
    dir.erase(dir.find_last_of("\\/") + 1);
    return dir;
}
