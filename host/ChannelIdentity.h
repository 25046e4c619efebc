// How a channel is named in an RTU's call settings: its type and port, "TYPE(COMn)".
#pragma once

#include <string>

#include "Text.h"

// Inline so that a plug-in building it links nothing of the host for it.
inline Text ChannelIdentity(const Text& type, int port) {
    return type + "(COM" + std::to_string(port) + ")";
}
