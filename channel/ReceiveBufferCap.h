// The bound of the receive buffer: between steps it keeps at most the newest kRecvBufCap
// bytes that no protocol took.
#pragma once

#include "host/ExByteArray.h"

namespace qvr::channel {

constexpr int kRecvBufCap = 1000;

// Drops the oldest bytes of buffer until at most kRecvBufCap remain; a buffer within the cap
// is left alone.
inline void CapReceiveBuffer(CExByteArray& buffer) {
    if (buffer.GetSize() > kRecvBufCap) {
        buffer.Remove(0, buffer.GetSize() - kRecvBufCap);
    }
}

}  // namespace qvr::channel
