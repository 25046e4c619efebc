// How a protocol tells the host that a frame arrived and that an RTU answered. The host
// installs one observer; the protocol calls the notices from its frame handler, on the
// channel's thread, during the receive step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QvrBaseApi.h"

class CQVRAcqThread;

class QVRBASE_API IAnswerObserver {
public:
    virtual ~IAnswerObserver() = default;
    // A whole frame of this protocol was handled on that channel (known RTU or not).
    virtual void FrameReceived(CQVRAcqThread& channel) = 0;
    // The RTU with that id answered on that channel with that payload (the frame's bytes after
    // the address and the separator, doubling undone). The bytes live only during the call.
    virtual void RtuAnswered(CQVRAcqThread& channel, int rtuId, const std::uint8_t* payload,
                             std::size_t length) = 0;
};

// The observer is not owned and must outlive its installation; null removes it.
QVRBASE_API void InstallAnswerObserver(IAnswerObserver* observer);
QVRBASE_API void NotifyFrameReceived(CQVRAcqThread& channel);
QVRBASE_API void NotifyRtuAnswered(CQVRAcqThread& channel, int rtuId, const std::uint8_t* payload,
                                   std::size_t length);
