// A program the demo runs beside itself, its stdout and stderr read line by line.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvr::runner {

class ChildProcess {
public:
    enum Stream { Out = 0, Err = 1 };

    ChildProcess() = default;
    // A child still running is killed and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts program with args; the child gets SIGTERM when this process dies.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               std::string& error);

    // The descriptor to poll for a stream, -1 once it reached its end.
    int Descriptor(Stream stream) const { return m_fd[stream]; }
    // Reads what the stream holds now and returns the complete lines (without newline); at
    // the end of the stream a last unterminated line too.
    std::vector<std::string> ReadLines(Stream stream);

    void Signal(int sig) const;
    // Waits up to timeoutMs for the child to end; true with its exit status (128 + signal
    // for a child killed by a signal).
    bool WaitExit(int timeoutMs, int& status);
    bool Running() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
    int m_fd[2] = {-1, -1};
    std::string m_pending[2];
};

}  // namespace qvr::runner
