/*
 * Runs everything on one thread: bytes from the link go through the scanner to the first RTU that
 * claims the frame, and bytes from the modem go to the emulator, whose events can connect a call
 * to an RTU. Both paths end in Send, directly or through a timer. All times are seconds since
 * construction, shared by timers, RTUs and modem. Closing the lines drops unsent bytes and ends
 * the call but leaves the timers queued, so a reply that falls due while unplugged is logged as
 * LOST.
 */
#include "apps/qvr-rtu-sim/Simulator.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <utility>

namespace qvr::sim {
namespace {

constexpr std::size_t kReadChunk = 4096;

std::string DescribeFate(const Reaction& reaction, double delaySecs) {
    switch (reaction.fate) {
        case ReplyFate::kDropped:
            return "reply dropped";
        case ReplyFate::kGarbled:
            return "reply garbled";
        case ReplyFate::kSent: {
            std::ostringstream text;
            text << "reply in " << delaySecs << " s";
            if (reaction.writes.size() > 1) {
                text << ", " << reaction.writes.size() << " pieces";
            }
            return text.str();
        }
        case ReplyFate::kNone:
            break;
    }
    return "no reply";
}

}  // namespace

// Members after m_options read from it, not from the moved-from parameter, so it has to stay
// declared first. The dial callback keeps this, so the simulator must stay at the address where it
// was built.
Simulator::Simulator(SimOptions options, std::ostream& out)
    : m_options(std::move(options)),
      m_out(out),
      m_start(std::chrono::steady_clock::now()),
      m_link{"link", m_options.linkPath, {}, {}},
      m_modemLine{"modem", m_options.modemPath, {}, {}},
      m_modem(
          [this](const std::string& number) {
              SimulatedRtu* rtu = RtuByPhone(number);
              return rtu != nullptr ? rtu->Config().dial : DialAnswer::kNoCarrier;
          },
          m_options.guardSecs, m_options.dialDelaySecs) {
    for (const RtuConfig& config : m_options.rtus) {
        // Time 0.0 is m_start on the scale of Now().
        m_rtus.emplace_back(config, 0.0);
    }
}

double Simulator::Now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

int Simulator::Run(int stopFd) {
    // The link may already be open when the modem line fails, hence the close before returning.
    if (!PlugLines()) {
        CloseLines();
        return 1;
    }
    Print("READY");
    if (m_options.replugSecs) {
        At(*m_options.replugSecs, [this] {
            UnplugLines();
            // Set from inside the unplug action, so unpluggedSecs counts from the moment the lines
            // really went away. If plugging in again fails, m_failed ends the loop and the exit
            // status is 1.
            At(Now() + m_options.unpluggedSecs, [this] { m_failed = !PlugLines(); });
        });
    }
    bool stop = false;
    while (!stop && !m_failed) {
        const double now = Now();
        // Timers and modem deadlines run before the poll set is built, so bytes they could not
        // write at once are already in pending and ask for POLLOUT below.
        RunDueTimers(now);
        TakeModemEvents(m_modem.Tick(now));
        if (m_options.durationSecs && now >= *m_options.durationSecs) {
            break;
        }
        std::vector<pollfd> fds;
        fds.push_back({stopFd, POLLIN, 0});
        for (Line* line : {&m_link, &m_modemLine}) {
            const short events = static_cast<short>(POLLIN | (line->pending.empty() ? 0 : POLLOUT));
            // poll() skips negative descriptors, so a closed line keeps its slot and line i is
            // always at fds[i + 1]. A stopFd of -1 is skipped in the same way.
            fds.push_back({line->pty.IsOpen() ? line->pty.MasterFd() : -1, events, 0});
        }
        // An interrupted poll is no failure; the loop just goes round again.
        if (poll(fds.data(), fds.size(), PollTimeoutMs(Now())) < 0 && errno != EINTR) {
            PrintError(std::string("poll: ") + std::strerror(errno));
            m_failed = true;
        }
        stop = stopFd >= 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0;
        Line* lines[] = {&m_link, &m_modemLine};
        for (std::size_t i = 0; i < 2; ++i) {
            if ((fds[i + 1].revents & POLLOUT) != 0) {
                FlushPending(*lines[i]);
            }
            if ((fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ReadLine(*lines[i]);
            }
        }
    }
    PrintSummary();
    CloseLines();
    return m_failed ? 1 : 0;
}

// Opens each line that has a path. On failure it leaves an already opened line open, and its
// callers get to CloseLines through Run.
bool Simulator::PlugLines() {
    for (Line* line : {&m_link, &m_modemLine}) {
        if (line->path.empty()) {
            continue;
        }
        std::string error;
        if (!line->pty.Open(line->path, error)) {
            PrintError(std::string(line->name) + " " + error);
            return false;
        }
        Print(std::string(line->name == std::string("link") ? "LINK " : "MODEM ") + line->path +
              " -> " + line->pty.SlavePath());
    }
    return true;
}

void Simulator::UnplugLines() {
    for (Line* line : {&m_link, &m_modemLine}) {
        if (line->pty.IsOpen()) {
            Print(std::string("UNPLUG ") + line->name + " " + line->path);
        }
    }
    CloseLines();
}

// Bytes queued before an unplug are cleared, so they do not come out on the line plugged in later.
// Scanner, modem and call are reset in the same step, because their state belongs to the
// connection that is gone.
void Simulator::CloseLines() {
    for (Line* line : {&m_link, &m_modemLine}) {
        line->pty.Close();
        line->pending.clear();
    }
    m_scanner.Reset();
    m_modem.Reset();
    EndCall();
}

void Simulator::At(double when, std::function<void()> action) {
    // A multimap keeps entries with equal times in the order they were added, so writes due
    // together go out in sequence.
    m_timers.emplace(when, std::move(action));
}

void Simulator::RunDueTimers(double now) {
    while (!m_timers.empty() && m_timers.begin()->first <= now) {
        // The action is moved out and its entry erased before it runs, because it may call At and
        // change m_timers, as the unplug action does.
        std::function<void()> action = std::move(m_timers.begin()->second);
        m_timers.erase(m_timers.begin());
        action();
    }
}

// Takes the earliest of the next timer, the modem's deadline and the end of the run. With none of
// them, -1 lets poll() wait until a descriptor is ready.
int Simulator::PollTimeoutMs(double now) const {
    double next = std::numeric_limits<double>::infinity();
    if (!m_timers.empty()) {
        next = m_timers.begin()->first;
    }
    if (const std::optional<double> modem = m_modem.NextDeadline()) {
        next = std::min(next, *modem);
    }
    if (m_options.durationSecs) {
        next = std::min(next, *m_options.durationSecs);
    }
    if (std::isinf(next)) {
        return -1;
    }
    // Rounded up, so that the loop does not wake just before a deadline and spin.
    const double ms = std::ceil((next - now) * 1000.0);
    // With a deadline at 2.0 and now at 1.9995, the 0.5 ms left become 1. The cap of 3600000 ms
    // keeps the value within an int; the loop then simply computes a new timeout.
    return ms <= 0.0 ? 0 : static_cast<int>(std::min(ms, 3600000.0));
}

void Simulator::ReadLine(Line& line) {
    if (!line.pty.IsOpen()) {
        return;
    }
    std::uint8_t buffer[kReadChunk];
    // One read per pass is enough: whatever exceeds the buffer keeps the descriptor readable for
    // the next poll().
    const ssize_t count = read(line.pty.MasterFd(), buffer, sizeof buffer);
    if (count <= 0) {
        return;  // nothing there after all; the held slave keeps the master from hanging up
    }
    const Bytes bytes(buffer, buffer + count);
    // The two lines are told apart by address, so a Line has to be passed by reference, never as a
    // copy.
    if (&line == &m_link) {
        TakeLinkBytes(bytes);
    } else {
        TakeModemEvents(m_modem.Feed(bytes, Now()));
    }
}

void Simulator::Send(Line& line, const Bytes& bytes) {
    if (!line.pty.IsOpen()) {
        Print(std::string("LOST ") + line.name + " " + FormatHex(bytes) + " (unplugged)");
        return;
    }
    // Logged when the bytes are queued, which can be before they are written. The link is shown as
    // hex, the modem as escaped text.
    Print(std::string("TX ") + line.name + " " +
          (&line == &m_link ? FormatHex(bytes) : EscapeText(bytes)));
    // Appended behind anything still waiting, so that bytes leave in the order of the Send calls.
    line.pending.insert(line.pending.end(), bytes.begin(), bytes.end());
    FlushPending(line);
}

void Simulator::FlushPending(Line& line) {
    while (!line.pending.empty() && line.pty.IsOpen()) {
        const ssize_t written =
            write(line.pty.MasterFd(), line.pending.data(), line.pending.size());
        if (written <= 0) {
            return;  // full: poll() says when there is room again
        }
        // write() may take only part of the buffer; the rest stays in front for the next try.
        line.pending.erase(line.pending.begin(), line.pending.begin() + written);
    }
}

void Simulator::TakeLinkBytes(const Bytes& bytes) {
    for (const ScannedChunk& chunk : m_scanner.Feed(bytes.data(), bytes.size())) {
        if (chunk.kind == ScannedChunk::Kind::kJunk) {
            Print("RX link junk " + FormatHex(chunk.raw));
        } else {
            Print("RX link " + FormatHex(chunk.raw));
            DeliverFrame(chunk);
        }
    }
}

void Simulator::DeliverFrame(const ScannedChunk& frame) {
    // The first match in the order of the options takes the frame, so of two RTUs with the same
    // address only the earlier one ever answers. Classify changes nothing, so the RTUs passed over
    // keep their state and counters.
    for (SimulatedRtu& rtu : m_rtus) {
        if (rtu.Classify(frame.raw, frame.body, nullptr) == FrameKind::kNotMine) {
            continue;
        }
        const Reaction reaction = rtu.OnFrame(frame.raw, frame.body, Now());
        Report(rtu, reaction);
        ScheduleLinkWrites(reaction.writes);
        return;
    }
    Print("RTU ? frame for no simulated RTU");
}

void Simulator::Report(const SimulatedRtu& rtu, const Reaction& reaction) {
    const std::string who = "RTU " + std::to_string(rtu.Config().id) + " ";
    // Checked before the kind, which is also set for an ignored frame and would otherwise report a
    // command as handled.
    if (reaction.ignoredAsleep) {
        Print(who + "asleep: frame ignored");
        return;
    }
    switch (reaction.kind) {
        case FrameKind::kWakeup:
            Print(who + (reaction.woke ? "woken up" : "wake-up stream (awake already)"));
            break;
        case FrameKind::kAck:
            Print(who + "acknowledgement, " + std::to_string(rtu.Counters().acks) + " so far");
            break;
        case FrameKind::kCommand:
            Print(who + "command " + FormatHex(reaction.payload) + ": " +
                  DescribeFate(reaction, rtu.Config().delaySecs));
            break;
        case FrameKind::kNotMine:
            break;
    }
}

void Simulator::ScheduleLinkWrites(const std::vector<TimedWrite>& writes) {
    // Read once, so the gaps between the pieces do not depend on how long each Send takes. A reply
    // with a 2 s delay in three pieces is timed at 2.00, 2.05 and 2.10 s from here.
    const double now = Now();
    for (const TimedWrite& write : writes) {
        if (write.offsetSecs <= 0.0) {
            Send(m_link, write.bytes);
        } else {
            // The timer needs its own copy, because writes may be gone by the time it runs.
            Bytes bytes = write.bytes;
            At(now + write.offsetSecs, [this, bytes] { Send(m_link, bytes); });
        }
    }
}

void Simulator::TakeModemEvents(const std::vector<ModemEvent>& events) {
    for (const ModemEvent& event : events) {
        switch (event.kind) {
            case ModemEvent::Kind::kLine:
                Print("RX modem " + EscapeText(event.bytes));
                break;
            case ModemEvent::Kind::kEscape:
                Print("RX modem +++");
                break;
            case ModemEvent::Kind::kReply:
                Send(m_modemLine, event.bytes);
                break;
            case ModemEvent::Kind::kHungUp:
                Print("MODEM hung up");
                EndCall();
                break;
            case ModemEvent::Kind::kConnected:
                // The earlier call ends before the new one begins. If both are with the same RTU,
                // the reverse order would put it back to sleep just after the dial woke it.
                EndCall();
                // A number that no RTU has leaves m_callRtuId at -1, so no call is recorded.
                if (SimulatedRtu* rtu = RtuByPhone(event.number)) {
                    m_callRtuId = rtu->Config().id;
                    const std::vector<TimedWrite> writes = rtu->OnDialConnected(Now());
                    Print("RTU " + std::to_string(rtu->Config().id) + " connected by dial" +
                          (writes.empty() ? "" : ", sends a frame"));
                    ScheduleLinkWrites(writes);
                }
                break;
        }
    }
}

// CloseLines calls this whether or not a call is up. Setting the id back to -1 keeps a later call
// from putting the same RTU to sleep again.
void Simulator::EndCall() {
    for (SimulatedRtu& rtu : m_rtus) {
        if (rtu.Config().id == m_callRtuId) {
            rtu.OnCallEnded(Now());
        }
    }
    m_callRtuId = -1;
}

SimulatedRtu* Simulator::RtuByPhone(const std::string& phone) {
    for (SimulatedRtu& rtu : m_rtus) {
        if (rtu.Config().phone == phone) {
            // The pointer stays valid because m_rtus grows only in the constructor.
            return &rtu;
        }
    }
    return nullptr;
}

std::vector<std::string> Simulator::SummaryLines() const {
    std::vector<std::string> lines;
    for (const SimulatedRtu& rtu : m_rtus) {
        const RtuCounters& c = rtu.Counters();
        std::ostringstream line;
        line << "SUMMARY rtu=" << rtu.Config().id << " received=" << c.received
             << " answered=" << c.answered << " dropped=" << c.dropped << " garbled=" << c.garbled
             << " acks=" << c.acks << " wakeups=" << c.wakeups << " ignored=" << c.ignored
             << " dials=" << c.dials << " unsolicited=" << c.unsolicited;
        lines.push_back(line.str());
    }
    return lines;
}

void Simulator::PrintSummary() {
    std::ostringstream table;
    table << "RTU        answered  acks  received  wake-ups  ignored  dials";
    Print(table.str());
    for (const SimulatedRtu& rtu : m_rtus) {
        const RtuCounters& c = rtu.Counters();
        std::ostringstream row;
        // Each width is the heading plus the gap before it, so numbers end under the last letter:
        // 10 + 9 = 19, the column where "answered" ends. Dropped, garbled and unsolicited counts
        // appear only in the SUMMARY lines.
        row << std::left << std::setw(10) << rtu.Config().id << std::right << std::setw(9)
            << c.answered << std::setw(6) << c.acks << std::setw(10) << c.received << std::setw(10)
            << c.wakeups << std::setw(9) << c.ignored << std::setw(7) << c.dials;
        Print(row.str());
    }
    for (const std::string& line : SummaryLines()) {
        Print(line);
    }
}

void Simulator::Print(const std::string& text) {
    // std::endl flushes each line, so a program reading the output through a pipe sees READY and
    // the traffic as they happen.
    m_out << text << std::endl;
}

void Simulator::PrintError(const std::string& text) {
    std::cerr << "qvr-rtu-sim: " << text << std::endl;
}

}  // namespace qvr::sim
