// One channel on a pseudo-terminal, run on its own thread: the bench holds the RTU's side
// (the master) and writes replies into it; the channel reads the other side through the
// host's real serial port, as it would a GPRS data unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "plugin/GPRS_SERIALAcq.h"

namespace qvr::bench {

enum class LoopKind {
    PollDriven,  // the host's own loop: a step as soon as the port has input, else every tick
    FixedTick,   // a step, then sleep the whole tick, whatever arrives
};

class PtyChannel {
public:
    // A channel record for port number port, with the LINK-like protocol attached.
    PtyChannel(int port, int tickMs);
    ~PtyChannel();
    PtyChannel(const PtyChannel&) = delete;
    PtyChannel& operator=(const PtyChannel&) = delete;

    // False when the pseudo-terminal could not be had; error() says why.
    bool Ok() const { return m_master >= 0; }
    const std::string& Error() const { return m_error; }

    // The channel's wait while idle (port open, nothing pending), as the runner sets it.
    void SetIdleWaitMs(int ms);
    void Start(LoopKind kind);
    void Stop();
    // Writes bytes on the RTU's side; false when not all went.
    bool WriteFromRtu(const std::uint8_t* data, std::size_t length);

private:
    void RunFixedTick();

    int m_port;
    int m_tickMs;
    int m_master = -1;
    std::string m_error;
    std::unique_ptr<CGPRS_SERIALAcq> m_channel;
    std::thread m_thread;
};

// Registers the channel records under the names the PtyChannels use; call before any runs.
void PutPtyChannelRecord(int port);

}  // namespace qvr::bench
