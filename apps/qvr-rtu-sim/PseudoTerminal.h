// A pseudo-terminal whose slave side is published at a path as a symbolic link.
#pragma once

#include <string>

namespace qvr::sim {

class PseudoTerminal {
public:
    PseudoTerminal() = default;
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Creates the pair in raw mode, non-blocking on the master side, and publishes the
    // slave's path at linkPath. On failure returns false with error saying why.
    bool Open(const std::string& linkPath, std::string& error);

    // Removes the link (when it still points at this slave) and closes both sides; whoever
    // has the slave open sees a hang-up.
    void Close();

    bool IsOpen() const { return m_master >= 0; }
    int MasterFd() const { return m_master; }
    const std::string& SlavePath() const { return m_slavePath; }

private:
    int m_master = -1;
    // Held open by the simulator itself, so that the master never reports a hang-up while
    // the other end has the line closed between two opens.
    int m_slave = -1;
    std::string m_slavePath;
    std::string m_linkPath;
};

// Makes linkPath a symbolic link to target, replacing a symbolic link already there in one
// step. Anything else at linkPath is not touched: false, with error.
bool PublishLink(const std::string& linkPath, const std::string& target, std::string& error);

}  // namespace qvr::sim
