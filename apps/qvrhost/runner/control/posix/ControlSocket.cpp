/*
 * Resolves the group given for the control socket, and asks the kernel who is at the other end of
 * a connection, as text for the session.
 */
#include "control/ControlSocket.h"

#include <grp.h>
#include <sys/socket.h>

#include <cstdlib>

namespace qvr::runner {

bool LookUpGroup(const std::string& name, long& out) {
    if (name.empty()) {
        return false;
    }
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') {
        ++digits;
    }
    // A number is taken as the gid without checking that such a group exists: "1000" gives 1000.
    // Nine digits fit even a 32-bit long; a longer number is looked up as a name.
    if (digits == name.size() && digits <= 9) {
        out = static_cast<long>(std::strtoul(name.c_str(), nullptr, 10));
        return true;
    }
    const group* g = getgrnam(name.c_str());
    if (!g) {
        return false;
    }
    out = static_cast<long>(g->gr_gid);
    return true;
}

PeerCredentials PeerOf(int fd) {
    PeerCredentials peer;
    ucred cred{};
    socklen_t length = sizeof cred;
    // If the query fails, peer keeps its default values.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred) {
        peer.uid = static_cast<long>(cred.uid);
        peer.gid = static_cast<long>(cred.gid);
        peer.pid = static_cast<long>(cred.pid);
    }
    return peer;
}

std::string DescribePeer(const PeerCredentials& peer) {
    return "control socket (uid " + std::to_string(peer.uid) + ", gid " + std::to_string(peer.gid) +
           ", pid " + std::to_string(peer.pid) + ")";
}

}  // namespace qvr::runner
