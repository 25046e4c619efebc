#include "config/ProgramArguments.h"

#include <windows.h>

#include <shellapi.h>  // after windows.h, whose types it uses

#include <cstdlib>
#include <cwchar>

#include "host/win32/WideText.h"

namespace qvr::runner {

namespace {

UINT g_consoleOutputCodePage = 0;

void RestoreConsoleCodePage() {
    SetConsoleOutputCP(g_consoleOutputCodePage);
}

}  // namespace

// From the system's own UTF-16 command line; argv only if the system cannot split it.
std::vector<std::string> ProgramArguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        args.push_back(Utf8FromWide(wide[i], std::wcslen(wide[i])));
    }
    LocalFree(wide);
    return args;
}

// The console's code page is the console's, shared with the shell that started us: it is put
// back at exit.
void UseUtf8Console() {
    const UINT current = GetConsoleOutputCP();
    if (current == 0 || current == CP_UTF8) {
        return;  // no console, or one that shows UTF-8 already
    }
    if (SetConsoleOutputCP(CP_UTF8)) {
        g_consoleOutputCodePage = current;
        std::atexit(RestoreConsoleCodePage);
    }
}

}  // namespace qvr::runner
