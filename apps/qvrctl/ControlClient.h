// A connection to a running host's control socket: request lines out, response and event
// lines in, each with a time limit.
#pragma once

#include <string>
#include <vector>

namespace qvr::ctl {

class ControlClient {
public:
    ControlClient() = default;
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // False with a reason ("connect: No such file or directory").
    bool Connect(const std::string& path, std::string& error);
    // The whole line and a newline; false when the runner is gone.
    bool SendLine(const std::string& line);

    // A descriptor that becomes readable when waits are to end (the read end of a pipe that a
    // signal handler writes to). While it is readable every wait ends at once, so a signal
    // that comes before a wait begins ends that wait too. -1: none.
    void SetInterruptDescriptor(int fd) { m_interruptFd = fd; }

    enum class ReadResult { Line, Timeout, Closed, Interrupted };
    // The next line without its newline. timeoutMs < 0: no limit. Interrupted: a signal came
    // during the wait, or the interrupt descriptor is readable.
    ReadResult ReadLine(std::string& line, int timeoutMs);

    int Descriptor() const { return m_fd; }
    void Close();

private:
    int m_fd = -1;
    int m_interruptFd = -1;
    std::string m_buffer;
};

// Where qvrctl looks without --socket, in this order: $RUNTIME_DIRECTORY/control.sock (its
// first directory; set under systemd), $XDG_RUNTIME_DIR/qvrhost.sock, and
// /run/qvrhost/control.sock (the unit's place with RuntimeDirectory=qvrhost), each that is
// set, the first where a runner answers taken. Pure.
std::vector<std::string> DefaultSocketPaths(const char* runtimeDirectory,
                                            const char* xdgRuntimeDir);

}  // namespace qvr::ctl
