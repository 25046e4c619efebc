// The control socket's place and its file: where it lives, how it is created (mode 0660,
// owned by the control group, made ready in a private directory and then moved to its place,
// a stale socket replaced only when no runner answers on it) and removed. The Windows build
// serves a named pipe, whose name its server claims (ControlPipe.h).
#pragma once

#include <sys/types.h>  // dev_t, ino_t

#include <string>

namespace qvr::runner {

// A listening socket at path, or false with a one-line reason. group < 0: the runner's own
// (its effective group, whatever group the directory would give). The directory must not be
// writable by others unless it has the sticky bit (then Warning says so).
class ControlListener {
public:
    ControlListener() = default;
    ~ControlListener() { Close(); }
    ControlListener(const ControlListener&) = delete;
    ControlListener& operator=(const ControlListener&) = delete;

    bool Open(const std::string& path, long group, std::string& error);
    int Descriptor() const { return m_fd; }
    const std::string& Path() const { return m_path; }
    // After a failed Open: the path or its directory is unfit, which no retry mends.
    bool PlaceRefused() const { return m_placeRefused; }
    // After Open: what is unsafe about the place, or empty.
    const std::string& Warning() const { return m_warning; }
    // Closes the socket and removes its file, unless another one has taken the path since.
    void Close();

private:
    int m_fd = -1;
    std::string m_path;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    bool m_placeRefused = false;
    std::string m_warning;
};

}  // namespace qvr::runner
