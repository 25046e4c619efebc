// The dial modem on its own port: answers AT command lines the way a V.250 modem does
// (verbose result codes, no echo, as after ATE0), on a clock the caller passes in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/qvr-rtu-sim/HexText.h"
#include "apps/qvr-rtu-sim/SimulatedRtu.h"

namespace qvr::sim {

struct ModemEvent {
    enum class Kind {
        kLine,       // a command line came in (bytes: the line with its CR)
        kEscape,     // "+++" with its guard times came in
        kReply,      // the modem answers (bytes: the result code with its CR LF framing)
        kConnected,  // a dial connected (number: the number dialled)
        kHungUp,     // a call ended by ATH
    };
    Kind kind = Kind::kLine;
    Bytes bytes;
    std::string number;
};

class ModemEmulator {
public:
    using DialLookup = std::function<DialAnswer(const std::string& number)>;

    // Share of the guard time that counts as a guard time: a terminal that keeps exactly
    // the guard time on its own clock must not miss it by a little scheduling delay on ours.
    static constexpr double kGuardTolerance = 0.9;

    // A command line longer than this is thrown away with ERROR, as a modem's buffer does.
    static constexpr std::size_t kMaxLineBytes = 256;

    ModemEmulator(DialLookup lookup, double guardSecs, double dialDelaySecs);

    std::vector<ModemEvent> Feed(const Bytes& bytes, double now);

    // Handles the timers that have run out by now: the guard time after "+++", the end of
    // a dial.
    std::vector<ModemEvent> Tick(double now);

    // The next moment Tick has something to do, if any.
    std::optional<double> NextDeadline() const;

    bool Online() const { return m_mode == Mode::kOnline; }
    bool CallUp() const { return m_callUp; }

    // The port went away: any call is gone.
    void Reset();

private:
    enum class Mode { kCommand, kDialling, kOnline };

    void TrackEscape(std::uint8_t byte, double now);
    void TakeCommandByte(std::uint8_t byte, double now, std::vector<ModemEvent>& out);
    void RunCommandLine(const std::string& line, double now, std::vector<ModemEvent>& out);
    void StartDial(const std::string& dialString, double now, std::vector<ModemEvent>& out);
    void FinishDial(std::vector<ModemEvent>& out);

    DialLookup m_lookup;
    double m_guardSecs;
    double m_dialDelaySecs;
    Mode m_mode = Mode::kCommand;
    bool m_callUp = false;
    std::string m_line;
    bool m_lineOverflow = false;
    // Escape sequence: pluses seen after a silence of a guard time, and when the silence
    // after the third one will be long enough.
    int m_pluses = 0;
    std::optional<double> m_lastByteAt;
    std::optional<double> m_escapeAt;
    // Dial under way.
    std::string m_dialNumber;
    double m_dialDoneAt = 0.0;
};

// The number in a dial command's text after "ATD": modifiers T and P at its front and a
// trailing ';' dropped, spaces removed ("T123;" -> "123").
std::string DialNumberOf(const std::string& dialString);

}  // namespace qvr::sim
