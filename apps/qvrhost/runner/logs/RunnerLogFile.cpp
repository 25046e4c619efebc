/*
 * Keeps one descriptor number in use while the file behind it changes. BeforeLine checks the
 * file's size against the limit, then looks for a reopen request; if either applies, Redirect
 * swaps what the descriptor points at. A rotation goes by way of the null device, so that the
 * files are shifted while the descriptor is off them. The limit is copied under the mutex because
 * SetRotation may run on another thread.
 */
#include "logs/RunnerLogFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/FileOpening.h"
#include "core/TextCodec.h"
#include "host/DateTime.h"

namespace qvr::runner {

namespace {

// Where the descriptor points while its file is renamed (Windows renames no open file).
#ifdef _WIN32
constexpr char kNullDevice[] = "NUL";
#else
constexpr char kNullDevice[] = "/dev/null";
#endif

// Puts a descriptor opened for appending at target's number; false with errno set.
bool Redirect(int target, const std::string& path) {
    const int fd = OpenForAppend(path);
    if (fd < 0) {
        return false;
    }
    // POSIX gives the new descriptor, Windows 0.
    const bool done = dup2(fd, target) != -1;
    // close may overwrite errno, which the callers put into their failure text.
    const int err = errno;
    close(fd);
    errno = err;
    return done;
}

}  // namespace

RunnerLogFile::RunnerLogFile(std::string path, int descriptor)
    : m_path(std::move(path)), m_fd(descriptor) {}

void RunnerLogFile::SetRotation(const LogRotation& rotation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rotation = rotation;
}

void RunnerLogFile::BeforeLine(std::size_t lineBytes) {
    LogRotation rotation;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        rotation = m_rotation;
    }
    struct stat st {};
    // Asks the descriptor, not the path: a file moved away is still measured. If fstat fails, no
    // rotation is due.
    const bool due = fstat(m_fd, &st) == 0 &&
                     RotationDue(rotation, static_cast<std::uint64_t>(st.st_size), lineBytes);
    // When a rotation is due the exchange is skipped, so a pending request stays set for the next
    // line.
    if (!due && !m_reopen.exchange(false)) {
        return;
    }
    std::string failure;
    if (due) {
        if (!Redirect(m_fd, kNullDevice)) {
            failure = "cannot rotate " + m_path + ": " + std::strerror(errno);
        } else if (const Result<> shifted = ShiftLogFiles(m_path, rotation.keep); !shifted) {
            failure = "cannot rotate: " + shifted.error();
        }
    }
    // Also runs after a failed shift, as the descriptor is then on the null device.
    if (const Result<> reopened = PointAtFile(); !reopened) {
        failure += (failure.empty() ? "" : "; ") + reopened.error();
        m_reopen = true;  // tried again at the next line
    }
    if (failure.empty()) {
        m_told = false;
    } else if (!m_told) {
        m_told = true;
        Tell(failure + "; its lines go on into it");
    }
}

Result<> RunnerLogFile::PointAtFile() {
    if (!Redirect(m_fd, m_path)) {
        return Failure{"cannot open " + m_path + ": " + std::strerror(errno)};
    }
    return {};
}

void RunnerLogFile::Tell(const std::string& message) {
    const std::string line =
        DateTime::Now().Format() + " qvrhost: " + EscapeControlBytes(message) + "\n";
    ssize_t n;
    do {
        n = write(m_fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
}

}  // namespace qvr::runner
