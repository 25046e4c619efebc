/*
 * Does the ledger's file work through POSIX calls: checking paths, opening and locking the id
 * mark, and creating, renaming and removing files. The id mark's descriptor carries both its data
 * and an flock, and that lock is how a running runner is recognised by others. Errors come back as
 * text from errno, and some calls also flag disk trouble apart from other causes.
 */
#include "ledger/LedgerFiles.h"
#include "ledger/LedgerIdMark.h"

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

// Tells a full disk, an I/O error or a spent quota from errors such as a denied permission;
// OpenForRunner passes the answer on as retryable.
bool IsDiskFault(int e) {
    return e == ENOSPC || e == EIO || e == EDQUOT;
}

std::string Prefix(const std::string& path) {
    return "ledger " + path + ": ";
}

}  // namespace

// Only a link whose target can be reached is resolved. A dangling one comes back unchanged, so
// that CheckFileAndDirectory can report it under the name that was given.
std::string LedgerFileOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || stat(path.c_str(), &st) != 0) {
        return path;
    }
    // Given a null buffer, realpath allocates the result, which is why it is copied and then
    // freed.
    char* real = realpath(path.c_str(), nullptr);
    if (!real) {
        return path;
    }
    std::string resolved = real;
    std::free(real);
    return resolved;
}

namespace ledger_system {

Result<LedgerPathFound> CheckFileAndDirectory(const std::string& path) {
    LedgerPathFound found;
    const std::string prefix = Prefix(path);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        // lstat described the link itself; this stat refills st from the target, so the checks
        // below judge the target's type, link count and size.
        if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) {
            return Failure{prefix +
                           "a link to a file that cannot be reached: " + std::strerror(errno)};
        }
        if (!S_ISREG(st.st_mode)) {
            return Failure{prefix + "not a regular file"};
        }
        if (st.st_nlink > 1) {
            return Failure{prefix + "the file has " + std::to_string(st.st_nlink) +
                           " names (hard links); a ledger has one, and each name would have a "
                           "write-ahead log of its own"};
        }
        found.exists = true;
        found.empty = st.st_size == 0;
        if (access(path.c_str(), R_OK | W_OK) != 0) {
            return Failure{prefix + "cannot open: " + std::strerror(errno)};
        }
    } else if (errno != ENOENT) {
        // A file that does not exist is no failure: found keeps exists unset, and the directory
        // checks below still decide whether one can be made.
        return Failure{prefix + "cannot open: " + std::strerror(errno)};
    }
    std::string dir = std::filesystem::path(path).parent_path().string();
    // A bare name such as "ledger.db" has an empty parent path, which stat would refuse.
    if (dir.empty()) {
        dir = ".";
    }
    if (stat(dir.c_str(), &st) != 0) {
        return Failure{prefix + "its directory " + dir + ": " + std::strerror(errno)};
    }
    if (!S_ISDIR(st.st_mode)) {
        return Failure{prefix + "its directory " + dir + ": not a directory"};
    }
    // The log and its index are made beside the file, so the directory must take new files.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        return Failure{prefix + "its directory " + dir +
                       " cannot be written: " + std::strerror(errno)};
    }
    return found;
}

}  // namespace ledger_system

Result<std::unique_ptr<LedgerIdMark>> LedgerIdMark::OpenForRunner(const std::string& idsPath,
                                                                  bool* retryable) {
    // O_NOFOLLOW makes the open fail when the name is a link. O_CLOEXEC keeps the descriptor out
    // of programs started later, which would otherwise share the flock and keep it held after this
    // process closed its own.
    const int fd = open(idsPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // Saved at once, because building the message could change errno.
        const int e = errno;
        if (retryable) {
            *retryable = IsDiskFault(e);
        }
        return Failure{"ledger " + idsPath + ": cannot open: " + std::strerror(e)};
    }
    return std::unique_ptr<LedgerIdMark>(new LedgerIdMark(idsPath, fd));
}

Result<std::unique_ptr<LedgerIdMark>> LedgerIdMark::OpenToRead(const std::string& idsPath) {
    // Nothing is created here, so a missing file is a failure. O_NONBLOCK keeps the open from
    // waiting for a writer if the name is a FIFO.
    const int fd = open(idsPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return Failure{"ledger " + idsPath + ": cannot open: " + std::strerror(errno)};
    }
    return std::unique_ptr<LedgerIdMark>(new LedgerIdMark(idsPath, fd));
}

LedgerIdMark::~LedgerIdMark() {
    if (m_fd >= 0) {
        // Closing the descriptor also gives up the lock taken through it.
        close(m_fd);
    }
}

// Does not wait for the lock. heldElsewhere tells a lock held by another from a lock call that
// failed for other reasons; once taken, the lock lasts as long as the descriptor.
Result<> LedgerIdMark::LockForRunner(bool& heldElsewhere) {
    heldElsewhere = false;
    if (flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
        return {};
    }
    const int e = errno;
    heldElsewhere = e == EWOULDBLOCK;
    return Failure{"cannot lock " + m_path + ": " + std::strerror(e)};
}

bool LedgerIdMark::HeldByRunner() {
    // A shared lock conflicts only with an exclusive one, so two checks at the same time do not
    // take each other for a runner. When it is granted, it is dropped again straight away.
    if (flock(m_fd, LOCK_SH | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK;
    }
    flock(m_fd, LOCK_UN);
    return false;
}

// May return fewer bytes than asked, and 0 at the end of the file; reason is set only for a
// negative result.
long long LedgerIdMark::ReadAt(unsigned char* data, std::size_t size, std::uint64_t offset,
                               std::string& reason) {
    const ssize_t n = pread(m_fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
        reason = std::strerror(errno);
    }
    return n;
}

Result<> LedgerIdMark::WriteKept(const unsigned char* data, std::size_t size,
                                 std::uint64_t offset) {
    const ssize_t n = pwrite(m_fd, data, size, static_cast<off_t>(offset));
    if (n != static_cast<ssize_t>(size) || fdatasync(m_fd) != 0) {
        // A short write sets no errno, so it is reported as a full disk: 40 of 64 bytes gives
        // ENOSPC, while 64 of 64 with a failed fdatasync gives the errno of that call.
        return Failure{std::strerror(n < 0 || n == static_cast<ssize_t>(size) ? errno : ENOSPC)};
    }
    return {};
}

Result<> CreatePrivateFile(const std::string& path, bool& diskFault) {
    // O_EXCL refuses a name that already exists, so an existing file is never opened or emptied
    // here.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        diskFault = IsDiskFault(errno);
        return Failure{std::strerror(errno)};
    }
    close(fd);
    return {};
}

Result<> MoveIntoPlace(const std::string& from, const std::string& to, bool& diskFault) {
    // rename replaces an existing target in one step: other processes see the old file or the new
    // one, not a partial one.
    if (rename(from.c_str(), to.c_str()) != 0) {
        diskFault = errno == ENOSPC || errno == EIO;
        return Failure{std::strerror(errno)};
    }
    std::string dir = std::filesystem::path(to).parent_path().string();
    const int dirFd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        // The new name is an entry of the directory, so it is the directory that is synced;
        // otherwise a power loss could bring the old entry back.
        fsync(dirFd);
        close(dirFd);
    }
    return {};
}

void RemoveFile(const std::string& path) {
    unlink(path.c_str());
}

Result<> ProtectLikeLedger(const LedgerFileNames& /*files*/) {
    // SQLite gives its log and the log's index the mode of the ledger file.
    return {};
}

namespace ledger_system {

Result<std::string> MakeCopyDirectory(const std::string& ledger) {
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty()) {
        base = "/tmp";
    }
    std::string dir = base + "/qvrhost-check-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so dir holds the real path afterwards.
    // The directory is open to its owner only, and removing it is left to the caller.
    if (!mkdtemp(dir.data())) {
        return Failure{"ledger " + ledger + ": cannot make a directory to look at a copy in " +
                       base + ": " + std::strerror(errno)};
    }
    return dir;
}

}  // namespace ledger_system

}  // namespace qvr::runner
