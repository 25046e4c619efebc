#include "control/ControlListener.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace qvr::runner {

namespace {

constexpr mode_t kSocketMode = 0660;
constexpr int kBacklog = 128;

std::string Errno(int e) {
    return std::strerror(e);
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether a runner listens at path: true when a connection is taken.
bool SomeoneAnswers(const sockaddr_un& addr, int& error) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return false;
    }
    const bool answered = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    error = answered ? 0 : errno;
    close(fd);
    return answered;
}

// A socket file left at path by a runner that is gone is removed; anything else there stays.
bool ClearStale(const std::string& path, const sockaddr_un& addr, std::string& error) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? true : (error = path + ": " + Errno(errno), false);
    }
    if (!S_ISSOCK(st.st_mode)) {
        error = path + ": exists and is not a socket; it is left alone";
        return false;
    }
    int e = 0;
    if (SomeoneAnswers(addr, e)) {
        error = path + ": another runner answers on this socket";
        return false;
    }
    if (e != ECONNREFUSED) {
        error = path + ": cannot tell whether a runner answers on it (" + Errno(e) + ")";
        return false;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = path + ": cannot remove the stale socket (" + Errno(errno) + ")";
        return false;
    }
    return true;
}

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Another user who may write to the socket's directory could move the socket aside and answer
// in its place; with the sticky bit only the owners of its entries may.
bool CheckDirectory(const std::string& dir, std::string& warning, std::string& error) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        error = dir + ": " + Errno(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = dir + ": not a directory";
        return false;
    }
    if ((st.st_mode & S_IWOTH) == 0) {
        return true;
    }
    if ((st.st_mode & S_ISVTX) == 0) {
        error = dir +
                ": writable by every user and without the sticky bit, so anyone could put "
                "another socket in the control socket's place; use a directory of the runner's "
                "own";
        return false;
    }
    warning = dir +
              ": writable by every user (with the sticky bit); a directory of the runner's own "
              "is safer for the control socket";
    return true;
}

// An address for a socket named name in the directory open at dirFd: through the directory's
// own path when it fits, else through the descriptor.
bool AddressIn(const std::string& dirPath, int dirFd, const char* name, sockaddr_un& addr) {
    if (FillAddress(dirPath + "/" + name, addr)) {
        return true;
    }
    return FillAddress("/proc/self/fd/" + std::to_string(dirFd) + "/" + name, addr);
}

}  // namespace

bool ControlListener::Open(const std::string& path, long group, std::string& error) {
    Close();
    m_placeRefused = false;
    m_warning.clear();
    sockaddr_un addr;
    if (!FillAddress(path, addr)) {
        error = path + ": a socket path must be 1 to " + std::to_string(sizeof addr.sun_path - 1) +
                " bytes long";
        return false;
    }
    const std::string dir = DirectoryOf(path);
    if (!CheckDirectory(dir, m_warning, error)) {
        m_placeRefused = true;
        return false;
    }
    if (!ClearStale(path, addr, error)) {
        return false;
    }
    // The socket is made, given its group and mode and set listening in a directory of its
    // own that no one else may enter, and only then moved to its place: nobody meets it
    // before it is as it should be, and nothing is done by its public path afterwards.
    std::string privateDir = path + ".XXXXXX";
    if (!mkdtemp(privateDir.data())) {
        error = dir + ": cannot make a private directory for the socket (" + Errno(errno) + ")";
        return false;
    }
    const int dirFd = open(privateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string inside = privateDir + "/s";
    const auto cleanUp = [&] {
        unlink(inside.c_str());
        if (dirFd >= 0) {
            close(dirFd);
        }
        rmdir(privateDir.c_str());
    };
    sockaddr_un privateAddr;
    if (dirFd < 0 || !AddressIn(privateDir, dirFd, "s", privateAddr)) {
        error = privateDir + ": cannot reach the private directory (" + Errno(errno) + ")";
        cleanUp();
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = "cannot create a socket: " + Errno(errno);
        cleanUp();
        return false;
    }
    const auto fail = [&](const std::string& what, int e) {
        error = path + ": " + what + " (" + Errno(e) + ")";
        close(fd);
        cleanUp();
        return false;
    };
    const mode_t before = umask(0777 & ~kSocketMode);
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&privateAddr), sizeof privateAddr);
    const int bindErrno = errno;
    umask(before);
    if (bound != 0) {
        return fail("cannot bind", bindErrno);
    }
    const gid_t gid = group >= 0 ? static_cast<gid_t>(group) : getegid();
    if (fchownat(dirFd, "s", static_cast<uid_t>(-1), gid, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail("cannot give the socket to group " + std::to_string(gid), errno);
    }
    if (fchmodat(dirFd, "s", kSocketMode, 0) != 0) {
        return fail("cannot set the mode 0660", errno);
    }
    struct stat st {};
    if (fstatat(dirFd, "s", &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail("cannot look at the new socket", errno);
    }
    if (listen(fd, kBacklog) != 0) {
        return fail("cannot listen", errno);
    }
    if (rename(inside.c_str(), path.c_str()) != 0) {
        return fail("cannot put the socket in its place", errno);
    }
    cleanUp();
    m_fd = fd;
    m_path = path;
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    return true;
}

void ControlListener::Close() {
    if (m_fd < 0) {
        return;
    }
    close(m_fd);
    m_fd = -1;
    struct stat st {};
    if (lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino) {
        unlink(m_path.c_str());
    }
    m_path.clear();
}

}  // namespace qvr::runner
