// The COM port backend against a real serial device: under Wine, a pseudo-terminal that the
// driver (serial_port_under_wine.py) links into the Wine prefix as COM5 and echoes back at its
// far end. QVR_TEST_PORT names the port, QVR_TEST_ABSENT_PORT one that does not exist.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "host/PortWait.h"
#include "host/SerialPortFactory.h"
#include "host/SystemError.h"
#include "host/win32/Win32SerialPort.h"

namespace {

std::string Env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

const std::string kPort = Env("QVR_TEST_PORT", "COM5");
const std::string kAbsentPort = Env("QVR_TEST_ABSENT_PORT", "COM9");
const bool kOnPseudoTerminal = Env("QVR_TEST_PORT_IS_PTY", "0") == "1";
const bool kUnderWine = Env("QVR_TEST_UNDER_WINE", "0") == "1";

SerialSettings Settings(int baud, int dataBits, Parity parity, StopBits stopBits) {
    SerialSettings s;
    s.baud = baud;
    s.dataBits = dataBits;
    s.parity = parity;
    s.stopBits = stopBits;
    return s;
}

// Reads until want bytes came or the time is up, waiting on the port's input waitable
// between reads as the channel loop does.
ByteBuffer ReadFor(ISerialPort& port, std::size_t want, int timeoutMs, PortStatus& status) {
    ByteBuffer got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        status = port.ReadAvailable(got);
        if (!status.ok() || got.size() >= want) {
            break;
        }
        WaitForInputOrWake(port.InputWaitable(), -1, 200);
    }
    return got;
}

ByteBuffer Bytes(const std::string& text) {
    return ByteBuffer(text.begin(), text.end());
}

TEST(Win32SerialPort, NamesTheDeviceForTheSystem) {
    EXPECT_EQ(Win32SerialPort::SystemPath("COM5"), "\\\\.\\COM5");
    EXPECT_EQ(Win32SerialPort::SystemPath("\\\\.\\COM12"), "\\\\.\\COM12");
}

TEST(Win32SerialPort, OpensWithTheSettingsOfTheConfiguration) {
    const struct {
        SerialSettings settings;
        BYTE parity;
        BYTE stopBits;
    } cases[] = {
        {Settings(9600, 8, Parity::None, StopBits::One), NOPARITY, ONESTOPBIT},
        {Settings(19200, 7, Parity::Even, StopBits::Two), EVENPARITY, TWOSTOPBITS},
        {Settings(115200, 8, Parity::Odd, StopBits::One), ODDPARITY, ONESTOPBIT},
    };
    for (const auto& c : cases) {
        const std::string name = FormatSerialSettings(c.settings);
        Win32SerialPort port(kPort, c.settings);
        ASSERT_TRUE(port.Open().ok()) << name << ": " << port.LastError();
        ASSERT_NE(port.Handle(), -1);
        // Read back from the device itself (under Wine: the pseudo-terminal's termios). A
        // pseudo-terminal keeps speed and stop bits but forces 8 data bits without parity,
        // so those two are only read back where the device is a real port.
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(reinterpret_cast<HANDLE>(port.Handle()), &dcb)) << name;
        EXPECT_EQ(dcb.BaudRate, static_cast<DWORD>(c.settings.baud)) << name;
        EXPECT_EQ(dcb.StopBits, c.stopBits) << name;
        if (!kOnPseudoTerminal) {
            EXPECT_EQ(dcb.ByteSize, c.settings.dataBits) << name;
            EXPECT_EQ(dcb.Parity, c.parity) << name;
        }
        EXPECT_FALSE(dcb.fOutxCtsFlow) << name;
        EXPECT_FALSE(dcb.fOutX) << name;
        EXPECT_FALSE(dcb.fInX) << name;
        port.Close();
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(port.Handle(), -1);
    }
}

TEST(Win32SerialPort, WritesAndReadsTheBytesAsTheyAre) {
    auto port = MakeSerialPort(kPort, Settings(9600, 8, Parity::None, StopBits::One));
    ASSERT_TRUE(port->Open().ok()) << port->Describe();
    // A link frame with a doubled DLE and every byte value that a text mode would touch.
    const ByteBuffer frame = {0x10, 0x01, 0x07, 0x00, 0x2F, 0x10, 0x10, 0x0D,
                              0x0A, 0x1A, 0x00, 0xFF, 0x80, 0x10, 0x03};
    ASSERT_TRUE(port->Write(frame.data(), frame.size()).ok());
    PortStatus status;
    const ByteBuffer echoed = ReadFor(*port, frame.size(), 5000, status);
    ASSERT_TRUE(status.ok()) << DescribePortStatus(status);
    EXPECT_EQ(echoed, frame);
    // Nothing more has come: a read gives nothing and is no error.
    ByteBuffer none;
    EXPECT_TRUE(port->ReadAvailable(none).ok());
    EXPECT_TRUE(none.empty());
}

TEST(Win32SerialPort, TheInputWaitWaitsForInputAndEndsWhenItComes) {
    auto port = MakeSerialPort(kPort, Settings(9600, 8, Parity::None, StopBits::One));
    ASSERT_TRUE(port->Open().ok());
    ASSERT_NE(port->InputWaitable(), -1);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForInputOrWake(port->InputWaitable(), -1, 300), WaitEnd::TimeUp);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(250));

    const ByteBuffer ping = Bytes("ping");
    ASSERT_TRUE(port->Write(ping.data(), ping.size()).ok());
    EXPECT_EQ(WaitForInputOrWake(port->InputWaitable(), -1, 5000), WaitEnd::Input);
    PortStatus status;
    EXPECT_EQ(ReadFor(*port, ping.size(), 5000, status), ping);
}

TEST(Win32SerialPort, TheOutputQueueEmptiesOnceTheBytesLeft) {
    auto port = MakeSerialPort(kPort, Settings(9600, 8, Parity::None, StopBits::One));
    ASSERT_TRUE(port->Open().ok());
    const ByteBuffer text = Bytes("queue");
    ASSERT_TRUE(port->Write(text.data(), text.size()).ok());
    PortOutputState state;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        ASSERT_TRUE(port->OutputState(state).ok());
    } while (state.pending != 0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(state.pending, 0u);
    EXPECT_EQ(state.errors, 0u);
    PortStatus status;
    EXPECT_EQ(ReadFor(*port, text.size(), 5000, status), text);
}

TEST(Win32SerialPort, APortHasOneHolderAtATime) {
    if (kUnderWine) {
        GTEST_SKIP() << "Wine opens a COM port twice: it does not keep share mode 0 for devices";
    }
    auto first = MakeSerialPort(kPort, Settings(9600, 8, Parity::None, StopBits::One));
    ASSERT_TRUE(first->Open().ok());
    Win32SerialPort second(kPort, Settings(9600, 8, Parity::None, StopBits::One));
    const PortStatus status = second.Open();
    EXPECT_EQ(status.error, PortError::Busy) << DescribePortStatus(status);
    EXPECT_NE(second.LastError().find("in use by another channel or program"), std::string::npos)
        << second.LastError();
    first->Close();
    EXPECT_TRUE(second.Open().ok()) << "free again once the first holder closed it";
}

TEST(Win32SerialPort, AMissingPortIsAbsent) {
    Win32SerialPort port(kAbsentPort, Settings(9600, 8, Parity::None, StopBits::One));
    const PortStatus status = port.Open();
    EXPECT_EQ(status.error, PortError::NotFound) << DescribePortStatus(status);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_NE(port.LastError().find(kAbsentPort), std::string::npos) << port.LastError();
    ByteBuffer out;
    EXPECT_EQ(port.ReadAvailable(out).error, PortError::NotOpen);
}

TEST(Win32SystemError, NamesTheCodesOfAPortOutage) {
    const struct {
        int code;
        const char* name;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND: "},
        {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED: "},
        {ERROR_GEN_FAILURE, "ERROR_GEN_FAILURE: "},
        {ERROR_OPERATION_ABORTED, "ERROR_OPERATION_ABORTED: "},
        {ERROR_DEVICE_NOT_CONNECTED, "ERROR_DEVICE_NOT_CONNECTED: "},
        {ERROR_BAD_COMMAND, "ERROR_BAD_COMMAND: "},
        {12345, "error 12345: "},
    };
    for (const auto& c : cases) {
        const std::string text = DescribeSystemError(c.code);
        EXPECT_EQ(text.rfind(c.name, 0), 0u) << text;
        EXPECT_GT(text.size(), std::string(c.name).size()) << "a text follows the name";
    }
}

// Last, because it ends the line: the far end hangs up (as a pulled adapter would), and the
// port reports the device gone, closes and cannot be opened while the device is away.
TEST(Win32SerialPortZ, AHangUpAtTheFarEndIsADeviceGone) {
    auto port = MakeSerialPort(kPort, Settings(9600, 8, Parity::None, StopBits::One));
    ASSERT_TRUE(port->Open().ok());
    const ByteBuffer request = Bytes("HANGUP\n");  // the driver closes its end on this line
    ASSERT_TRUE(port->Write(request.data(), request.size()).ok());
    PortStatus status;
    ByteBuffer got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (status.ok() && std::chrono::steady_clock::now() < deadline) {
        status = port->ReadAvailable(got);
        if (status.ok()) {
            WaitForInputOrWake(port->InputWaitable(), -1, 100);
        }
    }
    EXPECT_EQ(status.error, PortError::Gone) << DescribePortStatus(status);
    std::printf("hang-up reported as: %s\n", DescribePortStatus(status).c_str());
}

}  // namespace
