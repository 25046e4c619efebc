// One command: what to send to which RTU, and how often to try.
#pragma once

#include "host/Text.h"

namespace qvr::runner {

struct CommandConfig {
    int rtu = 0;
    Text protocol = "LINK";
    int kind = 6;
    int param = 0;
    Text phone;
    bool exclusive = false;
    int after = 0;  // seconds after start
    ByteBuffer payload;
    Text desc;
    int attempts = 3;
    int line = 0;
    int protocolLine = 0;
};

}  // namespace qvr::runner
