#include "config/ConfigLocation.h"

// Where the runner looks for its configuration when none is named: the machine's program data
// directory (%ProgramData%, C:\ProgramData on a usual installation).
#include <cstdlib>
#include <cwchar>

#include "config/CommandLine.h"
#include "host/win32/WideText.h"

namespace qvr::runner {

// Read in UTF-16, as the system keeps it: in the code page a folder's name may not survive.
std::optional<std::string> DefaultConfigPath() {
    const wchar_t* programData = _wgetenv(L"ProgramData");
    if (!programData || !*programData) {
        return std::nullopt;
    }
    return Utf8FromWide(programData, std::wcslen(programData)) + "\\qvrhost\\qvrhost.toml";
}

}  // namespace qvr::runner
