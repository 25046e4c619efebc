#include "process/StateDirectory.h"

#include <cstdlib>
#include <cwchar>

#include "host/win32/WidePath.h"

namespace qvr::runner {

// The narrow environment holds the value in the code page, where a character outside it is
// a question mark: read wide.
std::optional<std::string> StateDirectory() {
    const wchar_t* value = _wgetenv(L"STATE_DIRECTORY");
    if (!value) {
        return std::nullopt;
    }
    return Utf8FromWide(value, std::wcslen(value));
}

}  // namespace qvr::runner
