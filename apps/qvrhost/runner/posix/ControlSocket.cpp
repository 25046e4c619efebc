/*
 * Creates the Unix stream socket a runner listens on and tells who is at the other end of a
 * connection. Open works in a fixed order: check the path's length, clear a dead socket file,
 * bind, set mode and group, and only then listen, so nobody can connect before the permissions are
 * final. Once bind has worked, its failures go through Close, which removes the file only while it
 * is still the one this listener made.
 */
#include "ControlSocket.h"

#include <errno.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qvr::runner {

namespace {

// Connecting needs write permission on the socket file, so only the owner and the group get in.
// The error text in Open spells out 0660 and has to change with it.
constexpr mode_t kSocketMode = 0660;
constexpr int kBacklog = 128;

std::string Errno(int e) {
    return std::strerror(e);
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The limit leaves room for the terminating zero copied below: with the 108 bytes of Linux the
    // longest path is 107.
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
    // errno is taken before close, which may overwrite it.
    error = answered ? 0 : errno;
    close(fd);
    return answered;
}

// A socket file left at path by a runner that is gone is removed; anything else there stays.
bool ClearStale(const std::string& path, const sockaddr_un& addr, std::string& error) {
    struct stat st {};
    // lstat does not follow a link, so a symlink at path counts as something other than a socket
    // and stays.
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
    // A refused connection shows that the file has no listener behind it. Another error, such as
    // EACCES, leaves the question open, so the file is kept.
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

}  // namespace

bool LookUpGroup(const std::string& name, long& out) {
    if (name.empty()) {
        return false;
    }
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') {
        ++digits;
    }
    // Up to nine digits are an id and fit even a 32-bit long: "27" gives 27 without asking the
    // group database. A longer run of digits is looked up as a name.
    if (digits == name.size() && digits <= 9) {
        out = static_cast<long>(std::strtoul(name.c_str(), nullptr, 10));
        return true;
    }
    const group* g = getgrnam(name.c_str());
    if (!g) {
        return false;
    }
    out = static_cast<long>(g->gr_gid);
    return true;
}

bool ControlListener::Open(const std::string& path, long group, std::string& error) {
    Close();
    sockaddr_un addr;
    if (!FillAddress(path, addr)) {
        error = path + ": a socket path must be 1 to " + std::to_string(sizeof addr.sun_path - 1) +
                " bytes long";
        return false;
    }
    if (!ClearStale(path, addr, error)) {
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = "cannot create a socket: " + Errno(errno);
        return false;
    }
    // The file is created with at most the socket's mode: no moment where others may connect.
    const mode_t before = umask(0777 & ~kSocketMode);
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int bindErrno = errno;
    // The mask belongs to the whole process, so it is put back at once, whether or not bind
    // worked.
    umask(before);
    if (bound != 0) {
        error = path + ": cannot bind (" + Errno(bindErrno) + ")";
        close(fd);
        return false;
    }
    struct stat st {};
    const bool placed = lstat(path.c_str(), &st) == 0;
    // From here on the listener owns the descriptor and the file, so the failures below can leave
    // both to Close.
    m_fd = fd;
    m_path = path;
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    if (!placed || chmod(path.c_str(), kSocketMode) != 0) {
        error = path + ": cannot set the mode 0660 (" + Errno(errno) + ")";
        Close();
        return false;
    }
    // A negative group leaves the file's group as it is; the uid of -1 tells chown to keep the
    // owner.
    if (group >= 0 && chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0) {
        error = path + ": cannot give the socket to group " + std::to_string(group) + " (" +
                Errno(errno) + ")";
        Close();
        return false;
    }
    if (listen(fd, kBacklog) != 0) {
        error = path + ": cannot listen (" + Errno(errno) + ")";
        Close();
        return false;
    }
    return true;
}

void ControlListener::Close() {
    if (m_fd < 0) {
        return;
    }
    close(m_fd);
    m_fd = -1;
    struct stat st {};
    // Device and inode must match those noted in Open, or a socket that another runner has since
    // put at the same path would be removed.
    if (lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino) {
        unlink(m_path.c_str());
    }
    m_path.clear();
}

// The kernel recorded these ids when the connection was made; the peer does not send them. If the
// query fails, the result keeps the defaults of PeerCredentials.
PeerCredentials PeerOf(int fd) {
    PeerCredentials peer;
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred) {
        peer.uid = static_cast<long>(cred.uid);
        peer.gid = static_cast<long>(cred.gid);
        peer.pid = static_cast<long>(cred.pid);
    }
    return peer;
}

std::string DescribePeer(const PeerCredentials& peer) {
    return "control socket (uid " + std::to_string(peer.uid) + ", gid " + std::to_string(peer.gid) +
           ", pid " + std::to_string(peer.pid) + ")";
}

}  // namespace qvr::runner
