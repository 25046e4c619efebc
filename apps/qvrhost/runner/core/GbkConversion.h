// Whole-text conversions between GBK and UTF-8 by the system's own converter (iconv on
// POSIX, the code-page functions on Windows). Each system defines these in its own directory;
// TextCodec builds the forgiving conversions on them.
#pragma once

#include <cstddef>
#include <string>

#include "host/Text.h"

namespace qvr::runner {

// False when a byte sequence is not valid GBK (out is then unspecified).
bool ConvertGbkToUtf8(const char* data, std::size_t size, std::string& out);
// False when the text is not valid UTF-8 or holds a character GBK lacks.
bool ConvertUtf8ToGbk(const std::string& utf8, Text& out);

}  // namespace qvr::runner
