/*
 * Sets up a raw pseudo-terminal pair and makes its slave reachable at a fixed path through a
 * symbolic link. Open publishes the link as its last step, when the slave is ready for use, and
 * undoes its work through Close if a step fails. m_linkPath is set only after publishing has
 * worked, so Close after a failed Open leaves the path alone.
 */
#include "apps/qvr-rtu-sim/PseudoTerminal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qvr::sim {
namespace {

std::string ErrnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool MakeRaw(int fd) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        return false;
    }
    // A terminal in its default mode echoes, translates CR and waits for whole lines, which would
    // spoil binary traffic.
    cfmakeraw(&settings);
    return tcsetattr(fd, TCSANOW, &settings) == 0;
}

std::string ReadLinkTarget(const std::string& path) {
    std::vector<char> buffer(4096);
    const ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) {
        return std::string();
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace

bool PublishLink(const std::string& linkPath, const std::string& target, std::string& error) {
    struct stat existing {};
    // lstat looks at the link itself, so a stale link whose target is gone still counts as a link
    // and is replaced.
    if (lstat(linkPath.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) {
        error = linkPath + ": exists and is not a symbolic link; not replaced";
        return false;
    }
    // The usual first mistake: a path in a directory nobody made. Named, so it can be made.
    const std::string::size_type slash = linkPath.find_last_of('/');
    // The slash is kept so that "/rtu" gives "/" and not an empty path.
    const std::string dir = slash == std::string::npos ? "." : linkPath.substr(0, slash + 1);
    struct stat dirStat {};
    const int statResult = stat(dir.c_str(), &dirStat);
    const int statErrno = errno;
    if (statResult != 0 || !S_ISDIR(dirStat.st_mode)) {
        const std::string shown =
            dir.size() > 1 && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir;
        std::string why = " is not a directory";
        if (statResult != 0 && statErrno == ENOENT) {
            why = " does not exist (create it first: mkdir -p " + shown + ")";
        } else if (statResult != 0) {
            why = " cannot be used: " + std::string(std::strerror(statErrno));
        }
        error = linkPath + ": the directory " + shown + why;
        return false;
    }
    // The temporary name is in the same directory because rename works only within one filesystem,
    // where it swaps the link in one step. A leftover of that name would make symlink fail, so it
    // is removed first.
    const std::string temporary = linkPath + ".new." + std::to_string(getpid());
    unlink(temporary.c_str());
    if (symlink(target.c_str(), temporary.c_str()) != 0) {
        error = ErrnoText(temporary);
        return false;
    }
    if (rename(temporary.c_str(), linkPath.c_str()) != 0) {
        error = ErrnoText(linkPath);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

PseudoTerminal::~PseudoTerminal() {
    Close();
}

bool PseudoTerminal::Open(const std::string& linkPath, std::string& error) {
    Close();
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0) {
        error = ErrnoText("posix_openpt");
        return false;
    }
    const char* slave = nullptr;
    if (grantpt(m_master) != 0 || unlockpt(m_master) != 0 ||
        (slave = ptsname(m_master)) == nullptr) {
        // The error text is built before Close, whose system calls may change errno.
        error = ErrnoText("pseudo-terminal set-up");
        Close();
        return false;
    }
    m_slavePath = slave;
    m_slave = open(m_slavePath.c_str(), O_RDWR | O_NOCTTY);
    if (m_slave < 0 || !MakeRaw(m_slave) ||
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK) != 0) {
        error = ErrnoText(m_slavePath);
        Close();
        return false;
    }
    if (!PublishLink(linkPath, m_slavePath, error)) {
        Close();
        return false;
    }
    m_linkPath = linkPath;
    return true;
}

void PseudoTerminal::Close() {
    // A link that has since been pointed elsewhere stays. A failed readlink gives an empty target,
    // which cannot match, as m_slavePath is filled whenever m_linkPath is.
    if (!m_linkPath.empty() && ReadLinkTarget(m_linkPath) == m_slavePath) {
        unlink(m_linkPath.c_str());
    }
    m_linkPath.clear();
    if (m_slave >= 0) {
        close(m_slave);
        m_slave = -1;
    }
    if (m_master >= 0) {
        close(m_master);
        m_master = -1;
    }
    m_slavePath.clear();
}

}  // namespace qvr::sim
