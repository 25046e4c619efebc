/*
 * Finds the directory of the running executable, final separator included, or an empty text on
 * failure.
 */
#include "host/ProgramLocation.h"

#include <windows.h>

#include <vector>

#include "host/win32/WideText.h"

// UTF-8, like every path inside the programs.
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
        // A result as long as the buffer means the path was cut, so it is read again with double
        // the room: 260, then 520.
        path.resize(path.size() * 2);
    }
    std::string dir = Utf8FromWide(path.data(), path.size());
    if (dir.empty()) {
        return Text();
    }
    dir.erase(dir.find_last_of("\\/") + 1);
    return dir;
}
