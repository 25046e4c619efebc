/*
 * Runs one channel against a pseudo-terminal on a thread of its own. The constructor opens the
 * master side and gives the channel a serial port on the slave side; Start picks the loop,
 * WriteFromRtu feeds the master, and Stop asks the loop to end and joins it. The thread uses the
 * channel and its port, so it must be joined before they go.
 */
#include "bench/support/PtyChannel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "bench/support/LinkLikeProtocol.h"
#include "host/CommChannel.h"
#include "host/HostStore.h"
#include "host/SerialSettings.h"
#include "host/posix/PosixSerialPort.h"

namespace qvr::bench {
namespace {

constexpr char kChannelType[] = "GPRS_SERIAL";

std::string NameOfPort(int port) {
    return "pty" + std::to_string(port);
}

}  // namespace

// Attaches the protocol by name only; LinkLikeProtocol::Register supplies the protocol itself.
// Port 3 gives the record pty3.
void PutPtyChannelRecord(int port) {
    CCommChannel record;
    record.m_strName = NameOfPort(port);
    record.m_strType = kChannelType;
    record.m_nPort = port;
    HostStore::Instance().PutChannel(record);
    HostStore::Instance().SetChannelProtocols(record.m_strName, {kLinkLikeProtocolName});
}

PtyChannel::PtyChannel(int port, int tickMs) : m_port(port), m_tickMs(tickMs) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        // Taken before close, which may change errno.
        m_error = std::string("pseudo-terminal: ") + std::strerror(errno);
        if (master >= 0) {
            close(master);
        }
        return;
    }
    const char* slave = ptsname(master);
    if (slave == nullptr) {
        m_error = std::string("ptsname: ") + std::strerror(errno);
        close(master);
        return;
    }
    // Set only after the pseudo-terminal calls have succeeded: Ok() tests it, and Start relies on
    // that for a non-null m_channel.
    m_master = master;
    m_channel = std::make_unique<CGPRS_SERIALAcq>();
    m_channel->m_nPort = port;
    m_channel->m_strType = kChannelType;
    m_channel->SetTickMs(tickMs);
    m_channel->AttachPort(std::make_unique<PosixSerialPort>(slave, SerialSettings{}));
}

PtyChannel::~PtyChannel() {
    Stop();
    m_channel.reset();  // closes the port before its pseudo-terminal goes
    if (m_master >= 0) {
        close(m_master);
    }
}

void PtyChannel::SetIdleWaitMs(int ms) {
    if (m_channel) {
        m_channel->SetIdleWaitMs(ms);
    }
}

void PtyChannel::Start(LoopKind kind) {
    if (!Ok() || m_thread.joinable()) {
        return;
    }
    if (kind == LoopKind::PollDriven) {
        m_thread = std::thread([this] { m_channel->Run(); });
    } else {
        m_thread = std::thread([this] { RunFixedTick(); });
    }
}

void PtyChannel::Stop() {
    if (!m_thread.joinable()) {
        return;
    }
    m_channel->RequestStop();
    m_thread.join();
}

void PtyChannel::RunFixedTick() {
    while (!m_channel->StopRequested()) {
        m_channel->SingleStep();
        // The tick comes on top of the step's own time, and a stop request waits for this sleep to
        // end.
        std::this_thread::sleep_for(std::chrono::milliseconds(m_tickMs));
    }
}

bool PtyChannel::WriteFromRtu(const std::uint8_t* data, std::size_t length) {
    return m_master >= 0 && write(m_master, data, length) == static_cast<ssize_t>(length);
}

}  // namespace qvr::bench
