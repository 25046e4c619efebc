// GBK (inside the host) <-> UTF-8 (terminal, files, configuration).
#pragma once

#include "host/Text.h"

namespace qvr::runner {

// Converts GBK text for a person to read. Bytes that are not valid GBK come out as \xHH.
std::string GbkToUtf8(const Text& gbk);

// Control bytes (below 0x20, and 0x7F) written as \xHH, everything else as it is: a text
// from a configuration or a protocol cannot break one output line into several or send
// control sequences to a terminal.
std::string EscapeControlBytes(const std::string& text);

// Converts configuration text to GBK; false when it is not valid UTF-8 or has a character
// that GBK lacks (out is then unspecified).
bool Utf8ToGbk(const std::string& utf8, Text& out);

}  // namespace qvr::runner
