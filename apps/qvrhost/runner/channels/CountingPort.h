// A serial port that counts what passes through it for the channel's status: bytes in and
// out, each write as a wake-up stream or a frame (the channel writes one of them per call),
// and when the last byte passed.
#pragma once

#include <memory>

#include "channels/ChannelStatus.h"
#include "host/SerialPort.h"

namespace qvr::runner {

class CountingPort : public ISerialPort {
public:
    CountingPort(std::unique_ptr<ISerialPort> inner, ChannelStatus& status)
        : m_inner(std::move(inner)), m_status(status) {}

    PortStatus Open() override {
        const PortStatus status = m_inner->Open();
        m_status.portOpen = m_inner->IsOpen();
        return status;
    }
    bool IsOpen() const override { return m_inner->IsOpen(); }
    std::intptr_t Handle() const override { return m_inner->Handle(); }
    PortStatus ReadAvailable(ByteBuffer& out) override;
    PortStatus Write(const std::uint8_t* data, std::size_t length) override;
    PortStatus OutputState(PortOutputState& state) override { return m_inner->OutputState(state); }
    void Close() override {
        m_inner->Close();
        m_status.portOpen = false;
    }
    std::intptr_t InputWaitable() override { return m_inner->InputWaitable(); }
    Text Describe() const override { return m_inner->Describe(); }

    // True when the bytes are laid out as a wake-up stream (10 01 address 2F '0'..'8' 10 03).
    static bool IsWakeupStream(const std::uint8_t* data, std::size_t length);

private:
    std::unique_ptr<ISerialPort> m_inner;
    ChannelStatus& m_status;
};

}  // namespace qvr::runner
