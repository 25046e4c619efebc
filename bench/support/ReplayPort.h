// An in-memory serial port for the benchmarks: each read hands over the buffer set for it,
// writes are counted and dropped. Always open, never busy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/SerialPort.h"
#include "host/Text.h"

namespace qvr::bench {

class ReplayPort : public ISerialPort {
public:
    // The next read appends these bytes (not copied: they must outlive that read).
    void SetNextRead(const ByteBuffer* bytes) { m_next = bytes; }
    std::size_t WriteCount() const { return m_writes; }

    PortStatus Open() override;
    bool IsOpen() const override { return m_open; }
    std::intptr_t Handle() const override { return m_open ? 7 : -1; }
    PortStatus ReadAvailable(ByteBuffer& out) override;
    PortStatus Write(const std::uint8_t* data, std::size_t length) override;
    PortStatus OutputState(PortOutputState& state) override;
    void Close() override { m_open = false; }
    Text Describe() const override { return "replay"; }

private:
    const ByteBuffer* m_next = nullptr;
    std::size_t m_writes = 0;
    bool m_open = false;
};

}  // namespace qvr::bench
