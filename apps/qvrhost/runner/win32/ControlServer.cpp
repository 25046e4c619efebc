// This Windows build has no Unix-domain sockets: no control socket, said once, plainly.
#include "ControlServer.h"

namespace qvr::runner {

namespace {
// Every start is refused: Start passes its arguments to the listener's Open, which touches no file
// or socket, fills in the error text and returns false.
constexpr char kNoSockets[] = "is not available: this Windows build has no Unix-domain sockets";
}  // namespace

// The group id is left unwritten, so a caller must not read it after the false.
bool LookUpGroup(const std::string&, long&) {
    return false;
}

bool ControlListener::Open(const std::string& path, long, std::string& error) {
    error = path + ": the control socket " + kNoSockets;
    return false;
}

void ControlListener::Close() {}

PeerCredentials PeerOf(int) {
    return {};
}

std::string DescribePeer(const PeerCredentials& peer) {
    return "control socket (uid " + std::to_string(peer.uid) + ")";
}

struct ControlServer::Client {};
class ControlServer::Loop {};

ControlServer::ControlServer(HostControl& control, EventBus& bus, ControlLimits limits)
    : m_control(control), m_bus(bus), m_limits(limits) {}

ControlServer::~ControlServer() = default;

// The group is passed on but has no effect; the error comes back as Open wrote it, path first.
bool ControlServer::Start(const std::string& path, long group, std::string& error) {
    return m_listener.Open(path, group, error);
}

// Nothing to undo, as Start never leaves anything running.
void ControlServer::Stop() {}

std::uint64_t ControlServer::LoopRounds() const {
    return 0;
}

}  // namespace qvr::runner
