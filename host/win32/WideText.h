// Text on Windows: UTF-8 inside the programs, UTF-16 at the system's wide calls (paths, pipe
// names, thread names, Event Log entries, the system's own messages).
#pragma once

#include <cstddef>
#include <string>

#include "host/QvrBaseApi.h"

// The UTF-16 form of UTF-8 text; bytes that are not UTF-8 become U+FFFD.
QVRBASE_API std::wstring WideFromUtf8(const std::string& utf8);
// UTF-16 text the system gave (a path, an argument, an environment value, a message) as UTF-8.
QVRBASE_API std::string Utf8FromWide(const wchar_t* wide, std::size_t size);
QVRBASE_API std::string Utf8FromWide(const std::wstring& wide);
