/*
 * Serves the buffer set for a read exactly once: the pointer is cleared after the copy, so further
 * reads add nothing until another is set.
 */
#include "bench/support/ReplayPort.h"

namespace qvr::bench {

PortStatus ReplayPort::Open() {
    m_open = true;
    return {};
}

PortStatus ReplayPort::ReadAvailable(ByteBuffer& out) {
    if (m_next != nullptr) {
        out.insert(out.end(), m_next->begin(), m_next->end());
        m_next = nullptr;
    }
    return {};
}

PortStatus ReplayPort::Write(const std::uint8_t* /*data*/, std::size_t /*length*/) {
    ++m_writes;
    return {};
}

PortStatus ReplayPort::OutputState(PortOutputState& state) {
    state = PortOutputState{};
    return {};
}

}  // namespace qvr::bench
