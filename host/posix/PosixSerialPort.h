// The serial port on POSIX: a tty device in raw mode, non-blocking, held for exclusive use.
#pragma once

#include "host/QvrBaseApi.h"
#include "host/SerialPort.h"
#include "host/SerialSettings.h"
#include "host/Text.h"

class QVRBASE_API PosixSerialPort : public ISerialPort {
public:
    // The path is opened afresh at every Open, so a symbolic link is followed to whatever it
    // points at then (a USB adapter that came back under another name, say).
    PosixSerialPort(Text devicePath, SerialSettings settings);
    ~PosixSerialPort() override;
    PosixSerialPort(const PosixSerialPort&) = delete;
    PosixSerialPort& operator=(const PosixSerialPort&) = delete;

    PortStatus Open() override;
    bool IsOpen() const override { return m_fd >= 0; }
    std::intptr_t Handle() const override { return m_fd; }
    PortStatus ReadAvailable(ByteBuffer& out) override;
    PortStatus Write(const std::uint8_t* data, std::size_t length) override;
    PortStatus OutputState(PortOutputState& state) override;
    void Close() override;
    std::intptr_t InputWaitable() override { return m_fd; }
    Text Describe() const override { return m_path; }

    // The last failure, naming the device: "/dev/ttyUSB0: in use by another program ...".
    // Empty when the last operation succeeded.
    Text LastError() const { return m_lastError; }
    // Whether the driver took low-latency mode at the last open (false where unsupported).
    bool LowLatencyActive() const { return m_lowLatencyActive; }

    // Most bytes one ReadAvailable takes, so that a flood cannot hold a step.
    static constexpr std::size_t kReadCapPerCall = 64 * 1024;
    // Longest a Write waits, by default, for the device to take more bytes before it gives up.
    static constexpr int kWriteTimeoutMs = 2000;
    void SetWriteTimeoutMs(int ms) { m_writeTimeoutMs = ms; }

private:
    PortStatus Fail(PortStatus status, const char* what);
    PortStatus Succeed();

    Text m_path;
    SerialSettings m_settings;
    int m_fd = -1;
    int m_writeTimeoutMs = kWriteTimeoutMs;
    bool m_lowLatencyActive = false;
    Text m_lastError;
};
