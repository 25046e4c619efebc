// Paths on Windows: UTF-8 text inside the programs, UTF-16 at the system's wide calls, so that
// a path means the same whatever the machine's code page is.
#pragma once

#include <string>

#include "host/QvrBaseApi.h"
#include "host/win32/WideText.h"

// The UTF-16 form of a UTF-8 path for the wide calls. A path too long for the plain form
// (MAX_PATH) is made absolute and given the "\\?\" prefix ("\\?\UNC\" for a share), which
// lifts that limit; a path that already names a device or a prefixed form ("\\.\COM5",
// "\\?\...") is left as it is. Bytes that are not UTF-8 become U+FFFD.
QVRBASE_API std::wstring WidePath(const std::string& utf8);
// The absolute form of a path (GetFullPathNameW), prefixed as WidePath does when long.
QVRBASE_API std::wstring FullWidePath(const std::string& utf8);
