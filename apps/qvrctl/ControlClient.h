// A connection to a running host's control channel (a Unix-domain socket on Linux, a named
// pipe on Windows; the build picks posix/ or win32/): request lines out, response and event
// lines in, each with a time limit.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qvr::ctl {

class ControlClient {
public:
    ControlClient();
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // False with a reason ("No such file or directory").
    bool Connect(const std::string& path, std::string& error);
    // The whole line and a newline; false when the runner is gone.
    bool SendLine(const std::string& line);

    // A descriptor that becomes readable when waits are to end (the read end of a pipe that a
    // signal handler writes to). While it is readable every wait ends at once, so a signal
    // that comes before a wait begins ends that wait too. -1: none. On Windows the waits
    // watch the console's interrupt of CatchInterrupts instead.
    void SetInterruptDescriptor(int fd) { m_interruptFd = fd; }

    enum class ReadResult { Line, Timeout, Closed, Interrupted };
    // The next line without its newline. timeoutMs < 0: no limit. Interrupted: a signal came
    // during the wait, or the interrupt descriptor is readable.
    ReadResult ReadLine(std::string& line, int timeoutMs);

    int Descriptor() const { return m_fd; }
    void Close();

private:
    struct Pipe;  // Windows: the pipe's handle and its overlapped read

    int m_fd = -1;
    std::unique_ptr<Pipe> m_pipe;
    int m_interruptFd = -1;
    std::string m_buffer;
};

// SIGINT and SIGTERM (on Windows: Ctrl+C, Ctrl+Break, the console closing) end the waits of
// every connection from now on. Gives the descriptor for SetInterruptDescriptor, -1 when
// there is none (always on Windows, whose waits watch the interrupt themselves).
int CatchInterrupts();
// Whether one came.
bool Interrupted();

// Where qvrctl looks without --socket: this system's own places (below on Linux, the pipe
// \\.\pipe\qvrhost on Windows, which reads no environment for it).
std::vector<std::string> DefaultControlPlaces();

// How --help names this system's place of the runner: its synopsis ("[--socket PATH]") and
// its paragraph, which ends with a blank line.
const char* ControlPlaceSynopsis();
const char* ControlPlaceHelp();

// Where qvrctl looks without --socket on Linux, in this order: $RUNTIME_DIRECTORY/control.sock (its
// first directory; set under systemd), $XDG_RUNTIME_DIR/qvrhost.sock, and
// /run/qvrhost/control.sock (the unit's place with RuntimeDirectory=qvrhost), each that is
// set, the first where a runner answers taken. Pure.
std::vector<std::string> DefaultSocketPaths(const char* runtimeDirectory,
                                            const char* xdgRuntimeDir);

}  // namespace qvr::ctl
