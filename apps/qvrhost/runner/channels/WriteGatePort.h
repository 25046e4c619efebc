// A serial port that tells someone of each write just before the bytes go out, on the
// writing thread, so that what the write means can be recorded first. When that record cannot
// be kept, the bytes do not go out and the write fails (an I/O error, the port left open).
#pragma once

#include <functional>
#include <memory>

#include "host/SerialPort.h"

namespace qvr::runner {

class WriteGatePort : public ISerialPort {
public:
    // False: the write must not happen.
    using Notice = std::function<bool(const std::uint8_t* data, std::size_t length)>;

    WriteGatePort(std::unique_ptr<ISerialPort> inner, Notice beforeWrite)
        : m_inner(std::move(inner)), m_beforeWrite(std::move(beforeWrite)) {}

    PortStatus Open() override { return m_inner->Open(); }
    bool IsOpen() const override { return m_inner->IsOpen(); }
    std::intptr_t Handle() const override { return m_inner->Handle(); }
    PortStatus ReadAvailable(ByteBuffer& out) override { return m_inner->ReadAvailable(out); }
    PortStatus Write(const std::uint8_t* data, std::size_t length) override;
    PortStatus OutputState(PortOutputState& state) override { return m_inner->OutputState(state); }
    void Close() override { m_inner->Close(); }
    std::intptr_t InputWaitable() override { return m_inner->InputWaitable(); }
    Text Describe() const override { return m_inner->Describe(); }

private:
    std::unique_ptr<ISerialPort> m_inner;
    Notice m_beforeWrite;
};

}  // namespace qvr::runner
