// The runner's own lines when its stderr is a file of its own (qvrhost.log of the Windows
// service, which has no console and no journal): that file rotates by the same size limit as
// the log directory's files, and is reopened on request (PARAMCHANGE, as SIGHUP reopens the
// others). Both happen on the thread that writes the runner's lines, just before a line
// (ConsoleWriter::SetBeforeLine), so that no line is split or lost at the switch.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "core/Result.h"
#include "logs/LogRotation.h"

namespace qvr::runner {

class RunnerLogFile {
public:
    // path: the file (UTF-8) that descriptor is open on, for appending.
    RunnerLogFile(std::string path, int descriptor);

    const std::string& Path() const { return m_path; }
    void SetRotation(const LogRotation& rotation);
    // The file opened afresh before the next line (created if it was moved away).
    void Reopen() { m_reopen = true; }

    // Before a line of lineBytes goes to the descriptor: rotates or reopens the file when due.
    // A failure is written to the descriptor as a line of its own, told once until it works
    // again; the lines go on into whatever file the descriptor holds.
    void BeforeLine(std::size_t lineBytes);

private:
    // Points the descriptor at path opened afresh; the reason when it cannot.
    Result<> PointAtFile();
    void Tell(const std::string& message);

    const std::string m_path;
    const int m_fd;
    std::mutex m_mutex;  // the rotation
    LogRotation m_rotation;
    std::atomic<bool> m_reopen{false};
    bool m_told = false;  // writing thread only
};

}  // namespace qvr::runner
