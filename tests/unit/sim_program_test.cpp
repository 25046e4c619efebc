// qvr-rtu-sim as a program: real pseudo-terminals behind published links, real signals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// Each wait starts its own five seconds, so this bounds a single wait and not a whole test. A wait
// that gets its data returns at once.
constexpr auto kPatience = std::chrono::seconds(5);

// The floor of zero matters: poll takes a negative timeout as "wait forever", so a deadline
// already past must give 0, which still lets poll report data that is there.
int MillisLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// The simulator as a child process, its stdout and stderr (its errors) read line by line.
class SimProcess {
public:
    // If pipe fails, m_pid and m_out keep their -1. Otherwise both output streams of the child go
    // into one pipe, so errors and normal lines reach m_lines in the order written.
    explicit SimProcess(const std::vector<std::string>& args) {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            // execv wants pointers to writable char, which the const args cannot give. The
            // pointers lead into program and copies, so both must stay alive and unchanged until
            // execv.
            static std::string program = QVR_RTU_SIM_PATH;
            argv.push_back(program.data());
            std::vector<std::string> copies = args;
            for (std::string& arg : copies) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers
            // inherited from the test process, which a plain exit would run and flush a second
            // time.
            _exit(127);
        }
        // The parent must give up its copy of the write end. While it is open, read cannot report
        // the end of output after the child is gone.
        close(out[1]);
        m_out = out[0];
    }

    ~SimProcess() {
        // Wait sets m_pid to -1 once the child is reaped. Without this test, kill would get -1,
        // which addresses every process the user may signal.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) {
            close(m_out);
        }
    }

    // Waits until a line of the output contains text; false after the patience runs out.
    bool WaitFor(const std::string& text) {
        const auto deadline = Clock::now() + kPatience;
        while (true) {
            // m_scanned carries on from the previous call and a match uses up its line. Successive
            // calls therefore have to ask for texts in the order in which the simulator prints
            // them.
            for (; m_scanned < m_lines.size(); ++m_scanned) {
                if (m_lines[m_scanned].find(text) != std::string::npos) {
                    ++m_scanned;
                    return true;
                }
            }
            // False also comes at the end of the output, so a simulator that died early fails the
            // wait at once and not after the full patience.
            if (!ReadSome(MillisLeft(deadline))) {
                return false;
            }
        }
    }

    // SIGTERM, then the exit status (-1 if it did not exit normally).
    int Stop() {
        kill(m_pid, SIGTERM);
        // Output is drained before waitpid, so that a child with much left to print cannot block
        // on a full pipe. Each round gets a fresh deadline; the loop ends at end of output or
        // after five quiet seconds.
        while (ReadSome(MillisLeft(Clock::now() + kPatience))) {
        }
        return Wait();
    }

    // Sends no signal: it is for runs that should end by themselves. A child killed by a signal
    // gives -1.
    int Wait() {
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        // What the child wrote before its exit still sits in the pipe. Collecting it here lets
        // HasLine and Output see the last lines.
        while (ReadSome(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Searches from the first line, whatever WaitFor has used up, but reads nothing new. For lines
    // printed at exit, call Stop or Wait first.
    bool HasLine(const std::string& text) const {
        for (const std::string& line : m_lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::string Output() const {
        std::string all;
        for (const std::string& line : m_lines) {
            all += line + "\n";
        }
        return all;
    }

private:
    // True means that bytes came, not that a line is complete. "REA" followed by "DY\n" adds
    // nothing on the first call and the one line "READY" on the second. Text without a newline
    // stays in m_partial, out of sight of WaitFor and HasLine.
    bool ReadSome(int timeoutMs) {
        pollfd fd{m_out, POLLIN, 0};
        if (poll(&fd, 1, timeoutMs) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t count = read(m_out, buffer, sizeof buffer);
        if (count <= 0) {
            return false;
        }
        m_partial.append(buffer, static_cast<std::size_t>(count));
        std::string::size_type end;
        while ((end = m_partial.find('\n')) != std::string::npos) {
            m_lines.push_back(m_partial.substr(0, end));
            m_partial.erase(0, end + 1);
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_partial;
    std::vector<std::string> m_lines;
    std::size_t m_scanned = 0;
};

int OpenRaw(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd >= 0) {
        termios settings{};
        tcgetattr(fd, &settings);
        // Frames are binary. With default terminal settings the line would echo, hold input back
        // until a newline, and treat 0x03, the last byte of a frame, as the interrupt character.
        cfmakeraw(&settings);
        tcsetattr(fd, TCSANOW, &settings);
    }
    return fd;
}

void WriteAll(int fd, const Bytes& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Reads until count bytes have come or the patience ran out.
Bytes ReadBytes(int fd, std::size_t count) {
    Bytes got;
    const auto deadline = Clock::now() + kPatience;
    while (got.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, MillisLeft(deadline)) <= 0) {
            break;
        }
        // A read may take more than is still wanted, so the result can be longer than count.
        // Comparing it whole with the expected bytes then shows surplus bytes too.
        unsigned char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

// Does not wait, so it tells only what has arrived by now. The tests first wait for the log line
// about the frame, which shows that the simulator has dealt with it.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

class SimProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/qvr-sim-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_line = m_dir + "/line";
        m_modem = m_dir + "/modem";
    }
    void TearDown() override {
        // Failures are ignored on purpose: the simulator may have removed its links already. The
        // unlinks come first because rmdir takes only an empty directory.
        unlink(m_line.c_str());
        unlink(m_modem.c_str());
        rmdir(m_dir.c_str());
    }

    std::string m_dir;
    std::string m_line;
    std::string m_modem;
};

// Text address "123", the separator 0x2F and the digits 0 to 8, between the start 10 01 and the
// end 10 03.
const Bytes kWakeup = {0x10, 0x01, '1', '2', '3', 0x2F, '0',  '1', '2',
                       '3',  '4',  '5', '6', '7', '8',  0x10, 0x03};
const Bytes kCommand = {0x10, 0x01, '1', '2', '3', 0x2F, 0x41, 0x10, 0x03};
// Replies carry the two-byte address, low byte first: 0x0102 goes out as 02 01. The payload 4F 4B
// is "OK".
const Bytes kReplyOfRtu1 = {0x10, 0x01, 0x02, 0x01, 0x2F, 0x4F, 0x4B, 0x10, 0x03};
const Bytes kAckToRtu1 = {0x10, 0x01, 0x02, 0x01, 0x2F, 0x06, 0x10, 0x03};

TEST_F(SimProgramTest, SleepingRtuWakesAnswersAndCountsTheAck) {
    // A stale link from an earlier run is replaced.
    ASSERT_EQ(symlink("/nonexistent/pts", m_line.c_str()), 0);
    SimProcess sim({"--link", m_line, "--rtu", "1:0x0102:123:sleep,awake=30", "--rtu",
                    "2:0x0205:456", "--duration", "30"});
    ASSERT_TRUE(sim.WaitFor("READY")) << sim.Output();
    const int fd = OpenRaw(m_line);
    ASSERT_GE(fd, 0) << sim.Output();

    WriteAll(fd, kCommand);
    ASSERT_TRUE(sim.WaitFor("RTU 1 asleep: frame ignored")) << sim.Output();
    EXPECT_FALSE(Readable(fd));

    WriteAll(fd, kWakeup);
    ASSERT_TRUE(sim.WaitFor("RTU 1 woken up")) << sim.Output();
    EXPECT_FALSE(Readable(fd));

    // The frame split over two writes, as a slow line may deliver it.
    WriteAll(fd, Bytes(kCommand.begin(), kCommand.begin() + 4));
    WriteAll(fd, Bytes(kCommand.begin() + 4, kCommand.end()));
    EXPECT_EQ(ReadBytes(fd, kReplyOfRtu1.size()), kReplyOfRtu1);
    WriteAll(fd, kAckToRtu1);
    ASSERT_TRUE(sim.WaitFor("RTU 1 acknowledgement")) << sim.Output();

    // RTU 2 is reached by its two-byte address, 0x0205 as 05 02, and answers without a wake-up.
    WriteAll(fd, {0x10, 0x01, 0x05, 0x02, 0x2F, 0x41, 0x10, 0x03});
    EXPECT_EQ(ReadBytes(fd, 9), (Bytes{0x10, 0x01, 0x05, 0x02, 0x2F, 0x4F, 0x4B, 0x10, 0x03}));

    EXPECT_EQ(sim.Stop(), 0) << sim.Output();
    close(fd);
    EXPECT_TRUE(sim.HasLine("RX link 10 01 31 32 33 2F 30 31 32 33 34 35 36 37 38 10 03"));
    EXPECT_TRUE(sim.HasLine("TX link 10 01 02 01 2F 4F 4B 10 03"));
    // For RTU 1 the first command counts as ignored and not as received, the wake-up stream as
    // wakeups, the split command as received and answered, and the 0x06 frame as acks.
    EXPECT_TRUE(
        sim.HasLine("SUMMARY rtu=1 received=1 answered=1 dropped=0 garbled=0 acks=1 "
                    "wakeups=1 ignored=1"))
        << sim.Output();
    EXPECT_TRUE(sim.HasLine("SUMMARY rtu=2 received=1 answered=1")) << sim.Output();
    struct stat st {};
    // lstat looks at the link itself. stat would follow it and also fail on a link left dangling,
    // hiding a missed removal.
    EXPECT_NE(lstat(m_line.c_str(), &st), 0) << "the link is removed at exit";
}

TEST_F(SimProgramTest, ModemDialConnectsAnRtuThatSendsAtOnce) {
    SimProcess sim({"--link", m_line, "--modem", m_modem, "--rtu", "4:0x0110:777:sleep,unsolicited",
                    "--rtu", "5:9:888:dial=busy"});
    ASSERT_TRUE(sim.WaitFor("READY")) << sim.Output();
    const int line = OpenRaw(m_line);
    const int modem = OpenRaw(m_modem);
    ASSERT_GE(line, 0);
    ASSERT_GE(modem, 0);

    const std::string busy = "ATD888;\r";
    WriteAll(modem, Bytes(busy.begin(), busy.end()));
    const std::string busyReply = "\r\nBUSY\r\n";
    EXPECT_EQ(ReadBytes(modem, busyReply.size()), Bytes(busyReply.begin(), busyReply.end()));

    const std::string dial = "ATDT777\r";
    WriteAll(modem, Bytes(dial.begin(), dial.end()));
    const std::string connect = "\r\nCONNECT 9600\r\n";
    EXPECT_EQ(ReadBytes(modem, connect.size()), Bytes(connect.begin(), connect.end()));
    // Address 0x0110 has 0x10 as its low byte, which is doubled on the line: 10 10 01. That makes
    // ten bytes where RTU 1's reply has nine.
    EXPECT_EQ(ReadBytes(line, 10),
              (Bytes{0x10, 0x01, 0x10, 0x10, 0x01, 0x2F, 0x4F, 0x4B, 0x10, 0x03}));

    EXPECT_EQ(sim.Stop(), 0) << sim.Output();
    close(line);
    close(modem);
    // The log shows control characters as escapes, so the text sought holds a backslash and an r,
    // not a carriage return.
    EXPECT_TRUE(sim.HasLine("RX modem ATDT777\\r"));
    EXPECT_TRUE(sim.HasLine("TX modem \\r\\nCONNECT 9600\\r\\n"));
    EXPECT_TRUE(
        sim.HasLine("SUMMARY rtu=4 received=0 answered=0 dropped=0 garbled=0 acks=0 "
                    "wakeups=0 ignored=0 dials=1 unsolicited=1"))
        << sim.Output();
}

TEST_F(SimProgramTest, ReplugHangsUpTheOldLineAndPublishesANewOne) {
    SimProcess sim({"--link", m_line, "--rtu", "1:0x0102:123", "--replug", "0.3"});
    ASSERT_TRUE(sim.WaitFor("READY")) << sim.Output();
    const int old = OpenRaw(m_line);
    ASSERT_GE(old, 0);
    ASSERT_TRUE(sim.WaitFor("UNPLUG link")) << sim.Output();
    // The search goes on after the UNPLUG line, so a LINK line printed before it cannot match.
    ASSERT_TRUE(sim.WaitFor("LINK " + m_line + " -> ")) << sim.Output();

    pollfd p{old, POLLIN, 0};
    // poll reports POLLHUP and POLLERR even though only POLLIN was asked for.
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0) << "the old slave side sees a hang-up";
    close(old);

    const int fresh = OpenRaw(m_line);
    ASSERT_GE(fresh, 0);
    WriteAll(fresh, kCommand);
    EXPECT_EQ(ReadBytes(fresh, kReplyOfRtu1.size()), kReplyOfRtu1);
    EXPECT_EQ(sim.Stop(), 0) << sim.Output();
    close(fresh);
}

TEST_F(SimProgramTest, LeavesAFileThatIsNoLinkAlone) {
    { std::ofstream(m_line) << "keep me"; }
    SimProcess sim({"--link", m_line, "--rtu", "1:2:3"});
    // Status 1 stands for a link that cannot be published; a bad command line gives 2.
    EXPECT_EQ(sim.Wait(), 1);
    EXPECT_TRUE(sim.HasLine("not a symbolic link")) << sim.Output();
    std::ifstream kept(m_line);
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "keep me");
}

TEST_F(SimProgramTest, NamesTheMissingDirectoryOfALink) {
    const std::string link = m_dir + "/absent/line";
    SimProcess sim({"--link", link, "--rtu", "1:2:3"});
    EXPECT_EQ(sim.Wait(), 1);
    EXPECT_TRUE(sim.HasLine(link + ": the directory " + m_dir +
                            "/absent does not exist (create it first: mkdir -p " + m_dir +
                            "/absent)"))
        << sim.Output();
}

TEST_F(SimProgramTest, BadCommandLineExitsWithTwo) {
    // 70000 is above 65535, the largest value two address bytes can hold. No link may exist
    // afterwards.
    SimProcess sim({"--link", m_line, "--rtu", "1:70000:3"});
    EXPECT_EQ(sim.Wait(), 2);
    struct stat st {};
    EXPECT_NE(lstat(m_line.c_str(), &st), 0);
}

}  // namespace
