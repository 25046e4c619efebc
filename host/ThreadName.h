// A thread's name as the system's tools show it (top -H, ps -L, gdb, a debugger's thread
// list): the channel's name for a channel's thread, "control", "broker" and so on for the
// runner's own. Each system defines the calls in its own directory.
#pragma once

#include <cstddef>
#include <string>

#include "QvrBaseApi.h"

// Names the calling thread; utf8 is cut to what the system keeps (15 bytes on Linux). A
// system that cannot name threads leaves the name as it is.
QVRBASE_API void NameThisThread(const std::string& utf8);
// The calling thread's name as the system keeps it; empty when it has none or cannot say.
QVRBASE_API std::string ThisThreadName();

// The longest head of utf8 within maxBytes that does not end inside a character.
QVRBASE_API std::string CutAtCharacter(const std::string& utf8, std::size_t maxBytes);
