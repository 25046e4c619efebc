// What happens in a running host, as one event type: a command's outcome, a frame the LINK
// protocol handled, a port lost or reopened, a dial text or a modem's result code, a channel
// or RTU log line. Each event is built once, as the JSON object that every consumer (the
// control socket's watchers, a broker bridge) hands on as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvr::runner {

enum class EventKind : unsigned {
    Outcome = 1u << 0,
    Frame = 1u << 1,
    Port = 1u << 2,
    Dial = 1u << 3,
    Log = 1u << 4,
    Lost = 1u << 5,  // not published: a watcher's queue says with it what it dropped
};

// A set of kinds, as a bit mask.
using EventKinds = unsigned;
constexpr EventKinds kAllEventKinds = 0x1F;  // every kind that is published

// "outcome", "frame", "port", "dial", "log", "lost".
const char* EventKindName(EventKind kind);
// The kind of a name; none for an unknown name or "lost".
std::optional<EventKind> EventKindOfName(const std::string& name);

// An event: its JSON line, which consumers hand on as it is, and beside it the fields they
// act on, so that none of them reads the line again. A field holds what the line holds under
// its name (texts as UTF-8, unescaped); one the kind does not have is empty or 0.
struct RunnerEvent {
    EventKind kind;
    int rtu = 0;              // the RTU it concerns, 0 when none
    int command = 0;          // the command whose outcome it is, 0 for other kinds
    std::string channel;      // the channel it concerns (UTF-8), empty when none
    std::string time;         // "time": when it happened, "YYYY-MM-DD HH:MM:SS"; empty for "lost"
    int port = 0;             // "port": a port or dial event's port
    std::string state;        // "state": a port event's ("lost", "unavailable", "reopened", ...)
    std::string result;       // "result": a dial event's result code; empty for a dial text
    std::uint64_t count = 0;  // "count": the events a "lost" event stands for
    std::string outcome;      // "outcome": how an outcome's command ended
    std::string source;       // "source": who submitted an outcome's command, or a log's
    std::string sent;         // "sent": when an outcome's command was sent; empty when never
    std::string answered;     // "answered": when it was answered; empty when not
    std::string json;         // the whole event: one JSON object on one line, no newline
};

using EventPtr = std::shared_ptr<const RunnerEvent>;

// The outcome event is made by the ledger (ledger/OutcomeEvent.h).
// {"event":"frame", channel, rtu, payload: "4F 4B", answers}: answers is the id of the command
// the frame answers, or null when it answers no sent command; "late": true when that command
// was interrupted at the last stop (its outcome stays).
EventPtr MakeFrameEvent(const std::string& channel, int rtu, const std::uint8_t* payload,
                        std::size_t length, int answers = 0, bool late = false);
// {"event":"port", channel, port, device, state, reason}: state "lost" (it failed while open)
// or "unavailable" (it cannot be opened), with the reason; "reopened", or "opened" the first
// time, when the outage ends.
EventPtr MakePortEvent(const std::string& channel, int port, const std::string& device,
                       const std::string& state, const std::string& reason);
// {"event":"dial", channel, port, text} for a dial text written to the modem, and
// {"event":"dial", channel, port, result} for a result code read from it.
EventPtr MakeDialTextEvent(const std::string& channel, int port, const std::string& text);
EventPtr MakeDialResultEvent(const std::string& channel, int port, const std::string& result);
// {"event":"log", source: "RTU 7" or the channel's name, rtu (RTU lines), text}.
EventPtr MakeLogEvent(const std::string& channel, const std::string& source, int rtu,
                      const std::string& text);
// {"event":"lost","count":N}.
EventPtr MakeLostEvent(std::uint64_t count);

}  // namespace qvr::runner
