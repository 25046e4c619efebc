// The POSIX serial port on real pseudo-terminals.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "host/posix/PosixSerialPort.h"
#include "tests/unit/PseudoTerminal.h"

namespace {

// Copies by length, so zero bytes survive and a comparison covers the whole buffer.
std::string ToString(const ByteBuffer& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The pointer leads into the string's own storage: it holds only while the string lives unchanged,
// and the caller passes the length separately.
const std::uint8_t* BytesOf(const std::string& text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Reads from the port until `want` bytes came or half a second passed.
std::string ReadFromPort(PosixSerialPort& port, std::size_t want) {
    // ReadAvailable appends, so one buffer gathers the pieces of several reads. The size is
    // checked only between reads, so extra bytes are returned too and fail an exact comparison.
    ByteBuffer got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        // A failed read ends the wait early; the caller gets what came before it and sees the
        // shortfall in its comparison.
        if (!port.ReadAvailable(got).ok()) {
            break;
        }
        // An empty read succeeds at once, so without this pause the loop would spin until the
        // deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ToString(got);
}

SerialSettings Settings8N1() {
    return SerialSettings();
}

// Owns a temporary directory with one symlink in it, standing for a device name whose target can
// change.
class TempLink {
public:
    TempLink() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/qvr_serial_XXXXXX";
        m_dir = mkdtemp(dir) ? dir : "";
        m_path = m_dir + "/ttyLINK";
    }
    ~TempLink() {
        // The link goes first because rmdir takes only an empty directory. unlink removes the link
        // itself, never its target.
        unlink(m_path.c_str());
        rmdir(m_dir.c_str());
    }
    const std::string& path() const { return m_path; }
    // Points the link at target, replacing what it pointed at.
    bool PointAt(const std::string& target) {
        // symlink() refuses a name that exists, so the new link is made beside the old one and
        // renamed over it. The path therefore leads to the old target or the new one, with no gap
        // between.
        const std::string tmp = m_path + ".new";
        // A leftover from an earlier call that failed halfway would make symlink() fail with
        // EEXIST.
        unlink(tmp.c_str());
        return symlink(target.c_str(), tmp.c_str()) == 0 &&
               std::rename(tmp.c_str(), m_path.c_str()) == 0;
    }

private:
    std::string m_dir;
    std::string m_path;
};

TEST(PosixSerialPort, CarriesBytesBothWays) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    PosixSerialPort port(pty.slavePath(), Settings8N1());
    ASSERT_TRUE(port.Open().ok()) << port.LastError();
    EXPECT_TRUE(port.IsOpen());
    EXPECT_GE(port.Handle(), 0);
    EXPECT_EQ(port.InputWaitable(), port.Handle());

    // All 256 byte values, so that raw mode is shown: no CR/LF mapping, no signals, no echo.
    std::string all;
    // Among these, 0x03 would raise a signal under ISIG, 0x0D would arrive as 0x0A under ICRNL,
    // and 0x13 would stop output under IXON.
    for (int b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    ASSERT_TRUE(port.Write(BytesOf(all), all.size()).ok()) << port.LastError();
    EXPECT_EQ(pty.Receive(all.size()), all);

    ASSERT_TRUE(pty.Send(all));
    EXPECT_EQ(ReadFromPort(port, all.size()), all);
    EXPECT_EQ(pty.Drain(), "") << "the port must not echo what it receives";
}

TEST(PosixSerialPort, ReadWithNothingThereIsSuccessAndAppendsNothing) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    PosixSerialPort port(pty.slavePath(), Settings8N1());
    ASSERT_TRUE(port.Open().ok());
    // The byte already there shows that a read keeps the buffer's content instead of clearing it.
    ByteBuffer got = {0xAA};
    EXPECT_TRUE(port.ReadAvailable(got).ok());
    EXPECT_EQ(got, ByteBuffer({0xAA}));
}

TEST(PosixSerialPort, OperationsOnAClosedPortReportNotOpen) {
    PosixSerialPort port("/dev/null-not-opened", Settings8N1());
    ByteBuffer got;
    PortOutputState state;
    const std::uint8_t byte = 0x41;
    EXPECT_EQ(port.ReadAvailable(got).error, PortError::NotOpen);
    EXPECT_EQ(port.Write(&byte, 1).error, PortError::NotOpen);
    EXPECT_EQ(port.OutputState(state).error, PortError::NotOpen);
    EXPECT_EQ(port.Handle(), -1);
    EXPECT_EQ(port.InputWaitable(), -1);
}

TEST(PosixSerialPort, MissingDeviceIsNotFoundAndNamedInTheError) {
    PosixSerialPort port("/dev/qvr-no-such-tty", Settings8N1());
    const PortStatus status = port.Open();
    EXPECT_EQ(status.error, PortError::NotFound);
    EXPECT_NE(port.LastError().find("/dev/qvr-no-such-tty"), std::string::npos);
    EXPECT_FALSE(port.IsOpen());
}

TEST(PosixSerialPort, SecondOpenOfTheSameDeviceIsRefusedAsBusy) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    // Both ports live in one process, where fcntl record locks would not conflict. For root, whom
    // TIOCEXCL lets through, the refusal needs a lock that two descriptors of the same process
    // contend for.
    PosixSerialPort first(pty.slavePath(), Settings8N1());
    PosixSerialPort second(pty.slavePath(), Settings8N1());
    ASSERT_TRUE(first.Open().ok());

    const PortStatus status = second.Open();
    EXPECT_EQ(status.error, PortError::Busy);
    EXPECT_EQ(DescribePortStatus(status), "held by another program");
    EXPECT_FALSE(second.IsOpen());
    EXPECT_NE(second.LastError().find(pty.slavePath()), std::string::npos) << second.LastError();

    // Closing releases the device for the next user.
    first.Close();
    EXPECT_TRUE(second.Open().ok()) << second.LastError();
}

TEST(PosixSerialPort, HoldsTheTerminalExclusivelyWhileOpen) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    PosixSerialPort port(pty.slavePath(), Settings8N1());
    ASSERT_TRUE(port.Open().ok());

    int exclusive = 0;
    ASSERT_EQ(ioctl(static_cast<int>(port.Handle()), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    // A program that takes no lock is kept out by TIOCEXCL (root is exempt from it, which is
    // why the lock comes first).
    if (geteuid() != 0) {
        const int fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_LT(fd, 0);
        EXPECT_EQ(errno, EBUSY);
        // EXPECT_LT does not end the test, so a descriptor that did open has to be closed here.
        if (fd >= 0) {
            close(fd);
        }
    }

    port.Close();
    // The exclusive flag belongs to the terminal and not to a descriptor, so a fresh descriptor
    // reads whatever Close() left behind.
    const int fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "closing must give up exclusive use";
    close(fd);
}

TEST(PosixSerialPort, AppliesTheSettingsToTheDevice) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    SerialSettings settings;
    settings.baud = 115200;
    settings.stopBits = StopBits::Two;
    PosixSerialPort port(pty.slavePath(), settings);
    ASSERT_TRUE(port.Open().ok()) << port.LastError();

    // A pseudo-terminal keeps speed, stop bits and the line discipline's flags (it forces
    // 8 data bits without parity, so those are checked on the termios itself elsewhere).
    termios tio{};
    // Read back from the kernel, so this shows what the device took on, not what was asked for.
    ASSERT_EQ(tcgetattr(static_cast<int>(port.Handle()), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
    // Compared with the full mask, because a test for non-zero would pass with just one of the two
    // set.
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
    // Each of these would alter or swallow input; ISTRIP, for one, clears the top bit and turns
    // 0xAA into 0x2A.
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP), 0u);
    // ICANON would hold input back until a line end, which a binary frame need not contain.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
}

TEST(PosixSerialPort, LowLatencyIsIgnoredWhereTheDriverHasNoSuchMode) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    SerialSettings settings;
    settings.lowLatency = true;
    PosixSerialPort port(pty.slavePath(), settings);
    // Low latency is a wish, not a condition: Open() succeeds without it, and LowLatencyActive()
    // tells the outcome.
    ASSERT_TRUE(port.Open().ok()) << port.LastError();
    EXPECT_FALSE(port.LowLatencyActive());
}

TEST(PosixSerialPort, RefusesARateTheDriverDoesNotKnow) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    SerialSettings settings;
    // No termios speed constant exists for this rate; it must be refused, not rounded to a
    // neighbour.
    settings.baud = 12345;
    PosixSerialPort port(pty.slavePath(), settings);
    EXPECT_EQ(port.Open().error, PortError::BadSettings);
    EXPECT_FALSE(port.IsOpen());
}

TEST(PosixSerialPort, HangUpOfTheOtherSideIsGone) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    PosixSerialPort port(pty.slavePath(), Settings8N1());
    ASSERT_TRUE(port.Open().ok());
    // Closing the master hangs up the slave. The port has to tell this from a quiet line, where a
    // read succeeds with nothing.
    pty.CloseMaster();

    ByteBuffer got;
    EXPECT_EQ(port.ReadAvailable(got).error, PortError::Gone);
    EXPECT_TRUE(got.empty());
    const std::string frame = "\x10\x01";
    EXPECT_EQ(port.Write(BytesOf(frame), frame.size()).error, PortError::Gone);
}

TEST(PosixSerialPort, ReopensThroughASymlinkThatNowPointsAtAnotherDevice) {
    PseudoTerminal firstPty;
    PseudoTerminal secondPty;
    ASSERT_TRUE(firstPty.ok() && secondPty.ok());
    TempLink link;
    ASSERT_TRUE(link.PointAt(firstPty.slavePath()));
    PosixSerialPort port(link.path(), Settings8N1());
    ASSERT_TRUE(port.Open().ok()) << port.LastError();
    // The port reports the name it was given, not the device the link resolves to.
    EXPECT_EQ(port.Describe(), link.path());

    firstPty.CloseMaster();
    ByteBuffer got;
    ASSERT_EQ(port.ReadAvailable(got).error, PortError::Gone);
    port.Close();

    // The link must be resolved anew at each Open(); a target remembered from the first one would
    // lead back to the dead terminal.
    ASSERT_TRUE(link.PointAt(secondPty.slavePath()));
    ASSERT_TRUE(port.Open().ok()) << port.LastError();
    const std::string hello = "hello";
    ASSERT_TRUE(port.Write(BytesOf(hello), hello.size()).ok());
    EXPECT_EQ(secondPty.Receive(hello.size()), hello);
}

TEST(PosixSerialPort, DanglingSymlinkIsNotFound) {
    TempLink link;
    // The link itself exists and only its target is missing, so the error has to come from
    // following it.
    ASSERT_TRUE(link.PointAt("/dev/qvr-unplugged-adapter"));
    PosixSerialPort port(link.path(), Settings8N1());
    EXPECT_EQ(port.Open().error, PortError::NotFound);
}

TEST(PosixSerialPort, LongWriteIsCompletedAcrossShortWrites) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    PosixSerialPort port(pty.slavePath(), Settings8N1());
    ASSERT_TRUE(port.Open().ok());
    // Far more than the terminal buffers at once, so the kernel takes it in pieces.
    std::string big(256 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern, so a lost or doubled
        // block shows. Index 0 gives 0, while index 256 gives 1792 + 1, which is 1 in the low
        // byte.
        big[i] = static_cast<char>(i * 7 + i / 251);
    }
    std::string received;
    // The reader must run alongside Write(): with nobody emptying the master, the buffer would
    // fill and the write could not finish.
    std::thread reader([&] { received = pty.Receive(big.size(), 5000); });
    const PortStatus status = port.Write(BytesOf(big), big.size());
    // After the join this thread may read `received`, which the reader alone wrote until then.
    reader.join();
    EXPECT_TRUE(status.ok()) << port.LastError();
    EXPECT_EQ(received.size(), big.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both 256 KiB strings.
    EXPECT_TRUE(received == big);
}

TEST(PosixSerialPort, WriteToALineThatTakesNothingGivesUpInsteadOfWaitingForever) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    PosixSerialPort port(pty.slavePath(), Settings8N1());
    port.SetWriteTimeoutMs(100);
    ASSERT_TRUE(port.Open().ok());
    const std::string big(1024 * 1024, 'x');  // nobody reads the master
    const PortStatus status = port.Write(BytesOf(big), big.size());
    // The device is still there, so a stalled line is Io with ETIMEDOUT and not Gone.
    EXPECT_EQ(status.error, PortError::Io);
    EXPECT_EQ(status.sysError, ETIMEDOUT);
}

TEST(PosixSerialPort, OutputStateOfAnOpenPortHasNoErrors) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    PosixSerialPort port(pty.slavePath(), Settings8N1());
    ASSERT_TRUE(port.Open().ok());
    PortOutputState state;
    // A non-zero start shows that OutputState() writes the field and does not merely leave it
    // alone.
    state.errors = 99;
    EXPECT_TRUE(port.OutputState(state).ok());
    EXPECT_EQ(state.errors, 0u);
}

}  // namespace
