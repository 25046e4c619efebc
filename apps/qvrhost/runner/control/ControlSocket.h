// The control socket's group and who is on the other end of a connection. The socket itself,
// its place and its file, is ControlListener's.
#pragma once

#include <string>

namespace qvr::runner {

// The group named by [control] group (a name or a number); false when there is none such.
bool LookUpGroup(const std::string& name, long& out);

struct PeerCredentials {
    long uid = -1;
    long gid = -1;
    long pid = -1;
};

// The peer of a connected Unix-domain socket (SO_PEERCRED); -1s when it cannot be read.
PeerCredentials PeerOf(int fd);

// "control socket (uid 1000, gid 1000, pid 4242)".
std::string DescribePeer(const PeerCredentials& peer);

}  // namespace qvr::runner
