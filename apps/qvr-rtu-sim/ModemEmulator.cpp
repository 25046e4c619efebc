/*
 * Plays a dial modem as a state machine with command, dialling and online modes, and returns what
 * happened as a list of events in order. Feed passes each byte through the escape detector and, in
 * command mode, collects it into a line that RunCommandLine handles at the CR. Waiting is done
 * with deadlines, not by sleeping: the caller asks NextDeadline and calls Tick. When a deadline
 * has passed, Tick has to run before Feed, because a new byte cancels a pending escape without
 * looking at its time.
 */
#include "apps/qvr-rtu-sim/ModemEmulator.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace qvr::sim {
namespace {

constexpr char kOk[] = "\r\nOK\r\n";
constexpr char kError[] = "\r\nERROR\r\n";
constexpr char kConnect[] = "\r\nCONNECT 9600\r\n";
constexpr char kBusy[] = "\r\nBUSY\r\n";
constexpr char kNoCarrier[] = "\r\nNO CARRIER\r\n";

ModemEvent Reply(const char* text) {
    ModemEvent event;
    event.kind = ModemEvent::Kind::kReply;
    // The length leaves out the terminating NUL, which must not go onto the line.
    event.bytes.assign(text, text + std::char_traits<char>::length(text));
    return event;
}

ModemEvent Simple(ModemEvent::Kind kind) {
    ModemEvent event;
    event.kind = kind;
    return event;
}

char Upper(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Where the command after the "AT" prefix starts; npos when the line has no prefix.
// Whatever stands in front of the prefix is not part of the command.
std::size_t CommandStart(const std::string& line) {
    // Written as i + 1 < size, since size() - 1 would wrap round on an empty line. For "xxATH" the
    // result is 4.
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        if (Upper(line[i]) == 'A' && Upper(line[i + 1]) == 'T') {
            return i + 2;
        }
    }
    return std::string::npos;
}

}  // namespace

std::string DialNumberOf(const std::string& dialString) {
    std::string number;
    for (char c : dialString) {
        if (c != ' ') {
            number += c;
        }
    }
    // Spaces are gone by now, so a modifier is at index 0 even in " T 12". One modifier is
    // dropped: "P 55 12;" gives "5512".
    if (!number.empty() && (Upper(number[0]) == 'T' || Upper(number[0]) == 'P')) {
        number.erase(0, 1);
    }
    if (!number.empty() && number.back() == ';') {
        number.pop_back();
    }
    return number;
}

ModemEmulator::ModemEmulator(DialLookup lookup, double guardSecs, double dialDelaySecs)
    : m_lookup(std::move(lookup)),
      m_guardSecs(guardSecs * kGuardTolerance),
      m_dialDelaySecs(dialDelaySecs) {}

std::vector<ModemEvent> ModemEmulator::Feed(const Bytes& bytes, double now) {
    std::vector<ModemEvent> out;
    for (std::uint8_t byte : bytes) {
        // Runs in each mode and ahead of the command code, so a '+' typed in command mode counts
        // too; it also stays in m_line until Tick clears the line.
        TrackEscape(byte, now);
        if (m_mode == Mode::kCommand) {
            TakeCommandByte(byte, now, out);
        }
        // Online, bytes are the caller's data and go nowhere; while dialling they are lost.
    }
    return out;
}

std::vector<ModemEvent> ModemEmulator::Tick(double now) {
    std::vector<ModemEvent> out;
    if (m_escapeAt && now >= *m_escapeAt) {
        m_escapeAt.reset();
        m_pluses = 0;
        m_line.clear();
        if (m_mode == Mode::kOnline) {
            m_mode = Mode::kCommand;  // the call stays up until ATH
        }
        out.push_back(Simple(ModemEvent::Kind::kEscape));
        out.push_back(Reply(kOk));
    }
    if (m_mode == Mode::kDialling && now >= m_dialDoneAt) {
        FinishDial(out);
    }
    return out;
}

std::optional<double> ModemEmulator::NextDeadline() const {
    std::optional<double> next = m_escapeAt;
    if (m_mode == Mode::kDialling && (!next || m_dialDoneAt < *next)) {
        next = m_dialDoneAt;
    }
    return next;
}

void ModemEmulator::Reset() {
    // m_dialNumber and m_dialDoneAt may keep old values: they are read only for a dial under way,
    // and StartDial sets both.
    m_mode = Mode::kCommand;
    m_callUp = false;
    m_line.clear();
    m_lineOverflow = false;
    m_pluses = 0;
    m_lastByteAt.reset();
    m_escapeAt.reset();
}

void ModemEmulator::TrackEscape(std::uint8_t byte, double now) {
    // No byte yet, or none since Reset, counts as silence. With a guard of 1 s m_guardSecs is 0.9:
    // after a byte at 10.0, pluses from 11.0 to 11.2 put m_escapeAt at 12.1.
    const bool silentBefore = !m_lastByteAt || now - *m_lastByteAt >= m_guardSecs;
    m_lastByteAt = now;
    if (m_escapeAt) {
        m_escapeAt.reset();  // the silence after the third '+' was broken
        m_pluses = 0;
        return;
    }
    // Only the first '+' needs silence before it; the gaps between the three are not checked.
    if (byte != '+' || (m_pluses == 0 && !silentBefore)) {
        m_pluses = 0;
        return;
    }
    if (++m_pluses == 3) {
        m_escapeAt = now + m_guardSecs;
    }
}

void ModemEmulator::TakeCommandByte(std::uint8_t byte, double now, std::vector<ModemEvent>& out) {
    if (byte == '\r') {
        const std::string line = std::move(m_line);
        const bool overflow = m_lineOverflow;
        m_line.clear();
        m_lineOverflow = false;
        if (overflow) {
            out.push_back(Reply(kError));
        } else if (!line.empty()) {
            RunCommandLine(line, now, out);
        }
        return;
    }
    // Drops the LF of a CR LF line end, which arrives when the line is already empty again.
    if (byte == '\n' && m_line.empty()) {
        return;
    }
    if (m_line.size() >= kMaxLineBytes) {
        // The 257th byte sets this; the rest up to the CR is dropped, and the CR is then answered
        // with ERROR and no kLine event.
        m_lineOverflow = true;
        return;
    }
    m_line += static_cast<char>(byte);
}

void ModemEmulator::RunCommandLine(const std::string& line, double now,
                                   std::vector<ModemEvent>& out) {
    ModemEvent received = Simple(ModemEvent::Kind::kLine);
    received.bytes.assign(line.begin(), line.end());
    received.bytes.push_back('\r');
    out.push_back(std::move(received));

    const std::size_t start = CommandStart(line);
    if (start == std::string::npos) {
        return;  // not a command line: a modem stays silent
    }
    const std::string command = line.substr(start);
    // The first letter alone picks the action, so ATH0 hangs up like ATH; a bare AT gives '\0' and
    // ends in the OK at the bottom.
    const char verb = command.empty() ? '\0' : Upper(command[0]);
    if (verb == 'D') {
        StartDial(command.substr(1), now, out);
    } else if (verb == 'H') {
        if (m_callUp) {
            m_callUp = false;
            out.push_back(Simple(ModemEvent::Kind::kHungUp));
        }
        out.push_back(Reply(kOk));
    } else if (verb == 'O') {
        if (m_callUp) {
            m_mode = Mode::kOnline;
        }
        out.push_back(Reply(m_callUp ? kConnect : kNoCarrier));
    } else {
        out.push_back(Reply(kOk));
    }
}

void ModemEmulator::StartDial(const std::string& dialString, double now,
                              std::vector<ModemEvent>& out) {
    m_dialNumber = DialNumberOf(dialString);
    m_callUp = false;  // a new dial ends a call still up
    m_mode = Mode::kDialling;
    m_dialDoneAt = now + m_dialDelaySecs;
    // Without a delay the result comes within the same Feed, so after a connect the bytes behind
    // the CR are already online data.
    if (m_dialDelaySecs <= 0.0) {
        FinishDial(out);
    }
}

void ModemEmulator::FinishDial(std::vector<ModemEvent>& out) {
    const DialAnswer answer = m_lookup ? m_lookup(m_dialNumber) : DialAnswer::kNoCarrier;
    if (answer != DialAnswer::kConnect) {
        m_mode = Mode::kCommand;
        out.push_back(Reply(answer == DialAnswer::kBusy ? kBusy : kNoCarrier));
        return;
    }
    m_mode = Mode::kOnline;
    m_callUp = true;
    out.push_back(Reply(kConnect));
    ModemEvent connected = Simple(ModemEvent::Kind::kConnected);
    connected.number = m_dialNumber;
    out.push_back(std::move(connected));
}

}  // namespace qvr::sim
