/*
 * Forks and execs a program whose stdout and stderr run into pipes, and hands what arrives back as
 * whole lines. Start keeps the read ends in m_fd; the caller polls them and calls ReadLines until
 * each turns to -1, then WaitExit collects the exit status. A positive m_pid means a child not yet
 * reaped, and signals and waits act only on such a pid, because the system may reuse one after
 * reaping.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvr::runner {

namespace {

// The -1 left in each slot marks it closed, so a second call on the same pair does nothing.
void CloseBoth(int fds[2]) {
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) {
            close(fds[i]);
        }
        fds[i] = -1;
    }
}

[[noreturn]] void ExecChild(const std::string& program, const std::vector<std::string>& args,
                            int outFd, int errFd) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The copies made by dup2 do not carry close-on-exec, so they stay open across execv while the
    // original pipe ends close.
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // execv returns only on failure; the message goes into the stderr pipe, so the parent reads it
    // as an ordinary line.
    const std::string message = "cannot run " + program + ": " + std::strerror(errno) + "\n";
    (void)!write(STDERR_FILENO, message.data(), message.size());
    // _exit skips the exit handlers and the stdio buffers copied from the parent, whose unflushed
    // output would otherwise appear twice.
    _exit(127);
}

// Follows the shell's convention: exit code 3 gives 3, and death by SIGTERM (15) gives 143.
int StatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        return WEXITSTATUS(waitStatus);
    }
    return WIFSIGNALED(waitStatus) ? 128 + WTERMSIG(waitStatus) : 255;
}

}  // namespace

ChildProcess::~ChildProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    CloseBoth(m_fd);
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                         std::string& error) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        CloseBoth(out);
        CloseBoth(err);
        return false;
    }
    m_pid = fork();
    if (m_pid == 0) {
        ExecChild(program, args, out[1], err[1]);
    }
    // The parent must drop its write ends, or its reads would never see the end of the streams
    // after the child exits.
    close(out[1]);
    close(err[1]);
    if (m_pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        close(out[0]);
        close(err[0]);
        return false;
    }
    m_fd[Out] = out[0];
    m_fd[Err] = err[0];
    return true;
}

std::vector<std::string> ChildProcess::ReadLines(Stream stream) {
    std::vector<std::string> lines;
    int& fd = m_fd[stream];
    std::string& pending = m_pending[stream];
    if (fd < 0) {
        return lines;
    }
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return lines;
    }
    if (n > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
    }
    // With "ab\ncd" pending, "ab" is returned and "cd" waits for the rest of its line.
    for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        lines.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
    }
    if (n <= 0) {  // end of the stream, or an error that ends it
        if (!pending.empty()) {
            lines.push_back(pending);
        }
        pending.clear();
        close(fd);
        fd = -1;
    }
    return lines;
}

void ChildProcess::Signal(int sig) const {
    if (m_pid > 0) {
        kill(m_pid, sig);
    }
}

bool ChildProcess::WaitExit(int timeoutMs, int& status) {
    if (m_pid <= 0) {
        return false;
    }
    // Checks first and sleeps after, in steps of 10 ms: a timeout of 0 still checks once, and 25
    // gives up after the check at 30.
    for (int waited = 0;; waited += 10) {
        int ws = 0;
        const pid_t r = waitpid(m_pid, &ws, WNOHANG);
        if (r == m_pid) {
            status = StatusOf(ws);
            m_pid = -1;
            return true;
        }
        if (waited >= timeoutMs) {
            return false;
        }
        poll(nullptr, 0, 10);
    }
}

}  // namespace qvr::runner
