/*
 * Forwards reads and writes to the inner port and counts them once their result is known. Reads
 * count by how much the buffer grew, whatever the status; writes count only when they succeeded.
 */
#include "channels/CountingPort.h"

#include <algorithm>
#include <vector>

#include "host/HostClock.h"
#include "link/WakeupStream.h"

namespace qvr::runner {

namespace {
// Head (2) + separator (1) + fill (9) + tail (2) around the address.
constexpr std::size_t kWakeupOverhead = 14;
}  // namespace

bool CountingPort::IsWakeupStream(const std::uint8_t* data, std::size_t length) {
    if (length < kWakeupOverhead) {
        return false;
    }
    // For 25 bytes the address is the 11 at positions 2 to 12. The length check above keeps this
    // unsigned subtraction from wrapping.
    const std::vector<std::uint8_t> address(data + 2, data + (length - kWakeupOverhead + 2));
    const std::vector<std::uint8_t> expected = qvr::link::BuildWakeupStream(address);
    return expected.size() == length && std::equal(expected.begin(), expected.end(), data);
}

PortStatus CountingPort::ReadAvailable(ByteBuffer& out) {
    const std::size_t before = out.size();
    const PortStatus status = m_inner->ReadAvailable(out);
    // The buffer may hold earlier bytes, so only the growth is new input.
    if (out.size() > before) {
        m_status.bytesIn += out.size() - before;
        m_status.lastLineActivityMs = HostClock().MonotonicMs();
    }
    return status;
}

PortStatus CountingPort::Write(const std::uint8_t* data, std::size_t length) {
    const PortStatus status = m_inner->Write(data, length);
    if (!status.ok()) {
        return status;
    }
    m_status.bytesOut += length;
    if (length > 0) {
        m_status.lastLineActivityMs = HostClock().MonotonicMs();
    }
    if (IsWakeupStream(data, length)) {
        ++m_status.wakeups;
    } else {
        ++m_status.framesOut;
    }
    return status;
}

}  // namespace qvr::runner
