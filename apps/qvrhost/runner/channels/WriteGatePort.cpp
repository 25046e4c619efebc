/*
 * Asks the notice before each write and passes the bytes on only if it agrees.
 */
#include "channels/WriteGatePort.h"

namespace qvr::runner {

PortStatus WriteGatePort::Write(const std::uint8_t* data, std::size_t length) {
    if (!m_beforeWrite(data, length)) {
        return {PortError::Io, 0};
    }
    return m_inner->Write(data, length);
}

}  // namespace qvr::runner
