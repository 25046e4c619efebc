/*
 * Splits a listen setting into host and port, filling in the loopback address for a bare port, and
 * tells whether the host lies beyond loopback.
 */
#include "config/ListenAddress.h"

#include <cstdlib>

namespace qvr::runner {

Result<ListenAddress> ParseListenAddress(const std::string& text) {
    std::string host = "127.0.0.1";
    std::string port = text;
    // The last colon parts the port from the host: "[::1]:9464" gives "[::1]" and "9464", while
    // "::1:9464" leaves "::1" without brackets and is refused below.
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        } else if (host.find(':') != std::string::npos) {
            return Failure{"an IPv6 address is written in brackets: \"[::1]:9464\""};
        }
    }
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF.:-") != std::string::npos) {
        if (host != "localhost") {
            return Failure{
                "expected \"ADDRESS:PORT\" with a numeric address or localhost, or a port"};
        }
    }
    char* end = nullptr;
    const long n = std::strtol(port.c_str(), &end, 10);
    // No errno test is needed: on overflow strtol returns the largest or smallest long, which
    // falls outside the range. Port 0 is accepted.
    if (port.empty() || *end != '\0' || n < 0 || n > 65535) {
        return Failure{"expected a port from 0 to 65535 after the address"};
    }
    ListenAddress address;
    address.host = host == "localhost" ? "127.0.0.1" : host;
    address.port = static_cast<int>(n);
    // The whole 127 block counts as loopback, not just 127.0.0.1.
    address.beyondLoopback = !(address.host.rfind("127.", 0) == 0 || address.host == "::1");
    return address;
}

}  // namespace qvr::runner
