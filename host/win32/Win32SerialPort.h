// The serial port on Windows: a COM port opened for overlapped I/O. Windows opens a COM port
// for one holder only (share mode 0), so it is exclusive by nature. The loop waits for input
// on an overlapped WaitCommEvent, or, where reads wait for their first byte (Wine, whose
// WaitCommEvent ends at once with an empty mask), on the read under way.
#pragma once

#include <cstdint>

#include "host/QvrBaseApi.h"
#include "host/SerialPort.h"
#include "host/SerialSettings.h"
#include "host/Text.h"

class QVRBASE_API Win32SerialPort : public ISerialPort {
public:
    // device: "COM5" or "\\.\COM12" (the form every port number needs above 9).
    Win32SerialPort(Text device, SerialSettings settings);
    ~Win32SerialPort() override;
    Win32SerialPort(const Win32SerialPort&) = delete;
    Win32SerialPort& operator=(const Win32SerialPort&) = delete;

    PortStatus Open() override;
    bool IsOpen() const override { return m_handle != nullptr; }
    std::intptr_t Handle() const override;
    PortStatus ReadAvailable(ByteBuffer& out) override;
    PortStatus Write(const std::uint8_t* data, std::size_t length) override;
    PortStatus OutputState(PortOutputState& state) override;
    void Close() override;
    std::intptr_t InputWaitable() override;
    Text Describe() const override { return m_device; }

    // The name CreateFileW opens: "\\.\COM5" for "COM5".
    static Text SystemPath(const Text& device);
    // The last failure, naming the device; empty after a success.
    Text LastError() const { return m_lastError; }

    static constexpr std::size_t kReadCapPerCall = 64 * 1024;
    static constexpr int kWriteTimeoutMs = 2000;
    void SetWriteTimeoutMs(int ms) { m_writeTimeoutMs = ms; }

private:
    struct PendingRead;
    struct PendingWait;
    enum class ReadState { Got, Empty, Waiting, Failed };
    PortStatus Fail(PortStatus status, const char* what);
    PortStatus Succeed();
    PortStatus FailWithLastError(const char* what);
    PortStatus Configure();
    ReadState CollectRead(ByteBuffer& taken, unsigned long& code);
    void DropRead();
    void CollectCommWait();
    bool Cancel(void* overlapped);

    Text m_device;
    SerialSettings m_settings;
    void* m_handle = nullptr;           // the port, null while closed
    PendingRead* m_read = nullptr;      // an overlapped read under way, null when none
    void* m_readEvent = nullptr;        // its event: set when it ended
    PendingWait* m_commWait = nullptr;  // an overlapped WaitCommEvent under way, null when none
    void* m_commEvent = nullptr;        // its event
    ByteBuffer m_early;  // bytes a wait's first read took, for the next ReadAvailable
    int m_writeTimeoutMs = kWriteTimeoutMs;
    Text m_lastError;
};
