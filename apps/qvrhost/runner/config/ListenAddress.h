// Where the HTTP endpoint listens, as [http] listen writes it.
#pragma once

#include <string>

#include "core/Result.h"

namespace qvr::runner {

struct ListenAddress {
    std::string host;  // an address without brackets; localhost as 127.0.0.1
    int port = 0;
    bool beyondLoopback = false;  // the address reaches further than this machine
};

// "127.0.0.1:9464", "[::1]:9464", "localhost:9464" or a bare port (on 127.0.0.1); what is
// wrong when it is none of these.
Result<ListenAddress> ParseListenAddress(const std::string& text);

}  // namespace qvr::runner
