// What the end-to-end benchmarks share (the broker ones and the reply one): a program started
// with its output in a file, a temporary directory, a free loopback port, and the RTU's end of
// a pseudo-terminal that answers each command frame.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qvr::bench {

using RigBytes = std::vector<std::uint8_t>;

// The RTU's end of a pseudo-terminal.
class RtuLine {
public:
    // reply: what the RTU sends back to every command frame (and to a wake-up stream).
    explicit RtuLine(RigBytes reply);
    ~RtuLine();
    RtuLine(const RtuLine&) = delete;
    RtuLine& operator=(const RtuLine&) = delete;

    bool Ok() const { return m_error.empty(); }
    const std::string& Error() const { return m_error; }
    const std::string& Device() const { return m_device; }

    // Reads until want has come (then answers it as the RTU); false when the time ran out.
    // Whatever came before it (a wake-up stream, acknowledgements) is answered too: any frame
    // of the RTU keeps it in contact. seenNs, when given, gets the time of the last read.
    bool AwaitAndAnswer(const RigBytes& want, std::chrono::milliseconds timeout,
                        std::int64_t* seenNs);
    // Throws away whatever has come and not been read.
    void Drain();

private:
    bool Write(const RigBytes& bytes);
    int m_master = -1;
    RigBytes m_reply;
    std::string m_device;
    std::string m_error;
    RigBytes m_buffer;
};

// A program started with its stdout and stderr in one file; stopped (SIGTERM, then SIGKILL)
// at the latest when this goes.
class Program {
public:
    Program() = default;
    ~Program() { Stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Start(const std::vector<std::string>& args, const std::string& outputPath);
    void Stop();

private:
    pid_t m_pid = -1;
};

// A directory of its own under /tmp, removed with everything in it when this goes.
class WorkDir {
public:
    WorkDir();
    ~WorkDir();
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string ReadWholeFile(const std::string& path);
// A TCP port on 127.0.0.1 that was free a moment ago; 0 when none could be had.
int FreeLoopbackPort();
// True once something accepts connections on 127.0.0.1:port (within 10 s).
bool LoopbackListening(int port);
// A mosquitto configuration for 127.0.0.1:port: no persistence, anonymous clients, no log,
// TCP_NODELAY on its sockets.
bool WriteBrokerConfig(const std::string& path, int port);

// mosquitto on a free loopback port, with its configuration and output in dir; false with
// error when it could not be prepared or did not start listening.
bool StartBroker(const WorkDir& dir, Program& broker, int& port, std::string& error);

// What qvrhost runs in a broker benchmark: one direct-mode channel "bench" on device, one RTU
// (id 7, callset COM1) at rtuAddress, its [mqtt] on 127.0.0.1:port under prefix, and the ledger
// in ledgerPath (in memory when empty).
struct BenchHostConfig {
    int port = 0;
    std::string prefix;
    std::string device;
    int rtuAddress = 0;
    std::string ledgerPath;
};
bool WriteBenchHostConfig(const std::string& path, const BenchHostConfig& config);

// qvrhost (program, plug-ins from pluginDir) on dir's qvrhost.toml, its output in dir's
// qvrhost.out; true once it says it connected to its broker, false with error when it could
// not start or did not connect within timeout.
bool StartConnectedHost(const WorkDir& dir, const std::string& program,
                        const std::string& pluginDir, std::chrono::milliseconds timeout,
                        Program& host, std::string& error);

}  // namespace qvr::bench
