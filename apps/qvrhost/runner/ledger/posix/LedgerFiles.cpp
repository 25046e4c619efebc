#include "ledger/LedgerFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace qvr::runner {

namespace {

bool IsDiskFault(int e) {
    return e == ENOSPC || e == EIO || e == EDQUOT;
}

std::string Prefix(const std::string& path) {
    return "ledger " + path + ": ";
}

// A name beside the ledger: regular where it is. found: whether it is there.
bool CheckBeside(const std::string& ledger, const std::string& name, bool& found,
                 std::string& error) {
    struct stat st {};
    found = lstat(name.c_str(), &st) == 0;
    if (found && !S_ISREG(st.st_mode)) {
        error = Prefix(ledger) + name + ": not a regular file";
        return false;
    }
    return true;
}

}  // namespace

std::string LedgerFileOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || stat(path.c_str(), &st) != 0) {
        return path;
    }
    char* real = realpath(path.c_str(), nullptr);
    if (!real) {
        return path;
    }
    std::string resolved = real;
    std::free(real);
    return resolved;
}

bool CheckLedgerPath(const std::string& path, LedgerPathFound& found, std::string& error) {
    found = LedgerPathFound{};
    const std::string prefix = Prefix(path);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) {
            error = prefix + "a link to a file that cannot be reached: " + std::strerror(errno);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            error = prefix + "not a regular file";
            return false;
        }
        if (st.st_nlink > 1) {
            error = prefix + "the file has " + std::to_string(st.st_nlink) +
                    " names (hard links); a ledger has one, and each name would have a "
                    "write-ahead log of its own";
            return false;
        }
        found.exists = true;
        found.empty = st.st_size == 0;
        if (access(path.c_str(), R_OK | W_OK) != 0) {
            error = prefix + "cannot open: " + std::strerror(errno);
            return false;
        }
    } else if (errno != ENOENT) {
        error = prefix + "cannot open: " + std::strerror(errno);
        return false;
    }
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (dir.empty()) {
        dir = ".";
    }
    if (stat(dir.c_str(), &st) != 0) {
        error = prefix + "its directory " + dir + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = prefix + "its directory " + dir + ": not a directory";
        return false;
    }
    // The log and its index are made beside the file, so the directory must take new files.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        error = prefix + "its directory " + dir + " cannot be written: " + std::strerror(errno);
        return false;
    }
    const LedgerFileNames files = LedgerFilesOf(path);
    if (!CheckBeside(path, files.wal, found.walBeside, error) ||
        !CheckBeside(path, files.shm, found.shmBeside, error) ||
        !CheckBeside(path, files.ids, found.idsBeside, error)) {
        return false;
    }
    if ((!found.exists || found.empty) && (found.walBeside || found.shmBeside)) {
        error = prefix + (found.walBeside ? files.wal : files.shm) + " is there, but the ledger " +
                (found.exists ? "file is empty" : "file is missing") +
                ": the log belongs to a ledger that is gone; it is not taken for a new one";
        return false;
    }
    return true;
}

std::unique_ptr<LedgerIdMark> LedgerIdMark::OpenForRunner(const std::string& idsPath,
                                                          std::string& error, bool* retryable) {
    const int fd = open(idsPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int e = errno;
        if (retryable) {
            *retryable = IsDiskFault(e);
        }
        error = "ledger " + idsPath + ": cannot open: " + std::strerror(e);
        return nullptr;
    }
    return std::unique_ptr<LedgerIdMark>(new LedgerIdMark(idsPath, fd));
}

std::unique_ptr<LedgerIdMark> LedgerIdMark::OpenToRead(const std::string& idsPath,
                                                       std::string& error) {
    const int fd = open(idsPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        error = "ledger " + idsPath + ": cannot open: " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<LedgerIdMark>(new LedgerIdMark(idsPath, fd));
}

LedgerIdMark::~LedgerIdMark() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

bool LedgerIdMark::LockForRunner(bool& heldElsewhere, std::string& error) {
    heldElsewhere = false;
    if (flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    const int e = errno;
    heldElsewhere = e == EWOULDBLOCK;
    error = "cannot lock " + m_path + ": " + std::strerror(e);
    return false;
}

bool LedgerIdMark::HeldByRunner() {
    if (flock(m_fd, LOCK_SH | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK;
    }
    flock(m_fd, LOCK_UN);
    return false;
}

long long LedgerIdMark::ReadAt(unsigned char* data, std::size_t size, std::uint64_t offset,
                               std::string& reason) {
    const ssize_t n = pread(m_fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
        reason = std::strerror(errno);
    }
    return n;
}

bool LedgerIdMark::WriteKept(const unsigned char* data, std::size_t size, std::uint64_t offset,
                             std::string& reason) {
    const ssize_t n = pwrite(m_fd, data, size, static_cast<off_t>(offset));
    if (n != static_cast<ssize_t>(size) || fdatasync(m_fd) != 0) {
        reason = std::strerror(n < 0 || n == static_cast<ssize_t>(size) ? errno : ENOSPC);
        return false;
    }
    return true;
}

bool CreatePrivateFile(const std::string& path, std::string& reason, bool& diskFault) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        diskFault = IsDiskFault(errno);
        reason = std::strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

bool MoveIntoPlace(const std::string& from, const std::string& to, std::string& reason,
                   bool& diskFault) {
    if (rename(from.c_str(), to.c_str()) != 0) {
        diskFault = errno == ENOSPC || errno == EIO;
        reason = std::strerror(errno);
        return false;
    }
    std::string dir = std::filesystem::path(to).parent_path().string();
    const int dirFd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

void RemoveFile(const std::string& path) {
    unlink(path.c_str());
}

bool ProtectLikeLedger(const LedgerFileNames& /*files*/, std::string& /*reason*/) {
    // SQLite gives its log and the log's index the mode of the ledger file.
    return true;
}

std::unique_ptr<LedgerCopy> LedgerCopy::Make(const LedgerFileNames& files, bool withWal,
                                             std::string& error) {
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty()) {
        base = "/tmp";
    }
    std::string dir = base + "/qvrhost-check-XXXXXX";
    if (!mkdtemp(dir.data())) {
        error = "ledger " + files.db + ": cannot make a directory to look at a copy in " + base +
                ": " + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<LedgerCopy> copy(new LedgerCopy());
    copy->m_dir = dir;
    copy->m_db = dir + "/ledger.db";
    const auto copyOne = [&](const std::string& from, const std::string& to) {
        std::filesystem::copy_file(from, to, ec);
        if (ec) {
            error =
                "ledger " + files.db + ": cannot copy " + from + " to look at it: " + ec.message();
            return false;
        }
        return true;
    };
    if (!copyOne(files.db, copy->m_db) || (withWal && !copyOne(files.wal, copy->m_db + "-wal"))) {
        return nullptr;
    }
    return copy;
}

LedgerCopy::~LedgerCopy() {
    if (!m_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

}  // namespace qvr::runner
