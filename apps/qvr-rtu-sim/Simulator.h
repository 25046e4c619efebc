// The simulator's event loop: the line and the modem on pseudo-terminals, the RTUs behind
// them, timers for reply delays, split writes and the replug, all waited on in one poll().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "apps/qvr-rtu-sim/LinkScanner.h"
#include "apps/qvr-rtu-sim/ModemEmulator.h"
#include "apps/qvr-rtu-sim/PseudoTerminal.h"
#include "apps/qvr-rtu-sim/SimOptions.h"
#include "apps/qvr-rtu-sim/SimulatedRtu.h"

namespace qvr::sim {

class Simulator {
public:
    Simulator(SimOptions options, std::ostream& out);

    // Runs until stopFd (the read end of a pipe written by a signal handler; -1 for none)
    // becomes readable or the duration is over. Returns the exit status: 0 after a normal
    // stop, 1 when a pseudo-terminal could not be set up.
    int Run(int stopFd);

    // The per-RTU counters as the machine-readable lines printed at exit.
    std::vector<std::string> SummaryLines() const;

private:
    // One published pseudo-terminal and the bytes still waiting to go out on it.
    struct Line {
        const char* name;  // "link" or "modem"
        std::string path;
        PseudoTerminal pty;
        Bytes pending;
    };

    double Now() const;
    bool PlugLines();
    void UnplugLines();
    void CloseLines();
    void At(double when, std::function<void()> action);
    void RunDueTimers(double now);
    int PollTimeoutMs(double now) const;
    void ReadLine(Line& line);
    void Send(Line& line, const Bytes& bytes);
    void FlushPending(Line& line);
    void TakeLinkBytes(const Bytes& bytes);
    void DeliverFrame(const ScannedChunk& frame);
    void Report(const SimulatedRtu& rtu, const Reaction& reaction);
    void ScheduleLinkWrites(const std::vector<TimedWrite>& writes);
    void TakeModemEvents(const std::vector<ModemEvent>& events);
    SimulatedRtu* RtuByPhone(const std::string& phone);
    void EndCall();
    void PrintSummary();
    void Print(const std::string& text);
    // On stderr, "qvr-rtu-sim: TEXT", as the command line's errors are.
    void PrintError(const std::string& text);

    SimOptions m_options;
    std::ostream& m_out;
    std::chrono::steady_clock::time_point m_start;
    Line m_link;
    Line m_modemLine;
    std::vector<SimulatedRtu> m_rtus;
    LinkScanner m_scanner;
    ModemEmulator m_modem;
    int m_callRtuId = -1;  // the RTU a call is up with, -1 for none
    std::multimap<double, std::function<void()>> m_timers;
    bool m_failed = false;
};

}  // namespace qvr::sim
