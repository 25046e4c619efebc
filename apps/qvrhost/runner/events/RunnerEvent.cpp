/*
 * Builds the frame, port, dial, log and lost events, and maps kinds to names and back. A maker
 * fills an ordered JSON object, so its members appear in the line in the order they are assigned,
 * and FinishEvent turns the object into the shared event. Values such as port, state and result
 * are not passed separately: FinishEvent reads them back from the object by member name.
 */
#include "events/RunnerEvent.h"

#include "events/EventJson.h"
#include "link/HexText.h"

namespace qvr::runner {

using json = nlohmann::ordered_json;

namespace {

struct KindName {
    EventKind kind;
    const char* name;
};

// Both lookups go through this table. A kind without a row would be named "?" and could not be
// found by name.
constexpr KindName kKindNames[] = {
    {EventKind::Outcome, "outcome"}, {EventKind::Frame, "frame"}, {EventKind::Port, "port"},
    {EventKind::Dial, "dial"},       {EventKind::Log, "log"},     {EventKind::Lost, "lost"},
};

}  // namespace

const char* EventKindName(EventKind kind) {
    for (const KindName& k : kKindNames) {
        if (k.kind == kind) {
            return k.name;
        }
    }
    return "?";
}

std::optional<EventKind> EventKindOfName(const std::string& name) {
    for (const KindName& k : kKindNames) {
        // A lost event comes from the queue itself whatever kinds were subscribed to, so its name
        // is not one to choose.
        if (name == k.name && k.kind != EventKind::Lost) {
            return k.kind;
        }
    }
    return std::nullopt;
}

EventPtr MakeFrameEvent(const std::string& channel, int rtu, const std::uint8_t* payload,
                        std::size_t length, int answers, bool late) {
    json j = BeginEvent(EventKind::Frame);
    j["channel"] = channel;
    j["rtu"] = rtu;
    j["payload"] = link::FormatHex(payload, length);
    // An id of 12 is written as 12 and 0 as null, so the member is always there, while "late"
    // appears only when true.
    j["answers"] = answers != 0 ? json(answers) : json(nullptr);
    if (late) {
        j["late"] = true;
    }
    return FinishEvent(EventKind::Frame, rtu, channel, j);
}

EventPtr MakePortEvent(const std::string& channel, int port, const std::string& device,
                       const std::string& state, const std::string& reason) {
    json j = BeginEvent(EventKind::Port);
    j["channel"] = channel;
    j["port"] = port;
    j["device"] = device;
    j["state"] = state;
    if (!reason.empty()) {
        j["reason"] = reason;
    }
    // The 0 is the RTU: a port event concerns the channel as a whole.
    return FinishEvent(EventKind::Port, 0, channel, j);
}

EventPtr MakeDialTextEvent(const std::string& channel, int port, const std::string& text) {
    json j = BeginEvent(EventKind::Dial);
    j["channel"] = channel;
    j["port"] = port;
    j["text"] = text;
    return FinishEvent(EventKind::Dial, 0, channel, j);
}

EventPtr MakeDialResultEvent(const std::string& channel, int port, const std::string& result) {
    json j = BeginEvent(EventKind::Dial);
    j["channel"] = channel;
    j["port"] = port;
    j["result"] = result;
    return FinishEvent(EventKind::Dial, 0, channel, j);
}

EventPtr MakeLogEvent(const std::string& channel, const std::string& source, int rtu,
                      const std::string& text) {
    json j = BeginEvent(EventKind::Log);
    j["source"] = source;
    // An RTU of 0 or an empty channel is left out of the line; the event's own fields still
    // receive both values.
    if (rtu != 0) {
        j["rtu"] = rtu;
    }
    if (!channel.empty()) {
        j["channel"] = channel;
    }
    j["text"] = text;
    return FinishEvent(EventKind::Log, rtu, channel, j);
}

// Does without BeginEvent because the dropped events have no single time. The count has to stay
// unsigned, as FinishEvent takes it only from an unsigned JSON number.
EventPtr MakeLostEvent(std::uint64_t count) {
    json j;
    j["event"] = "lost";
    j["count"] = count;
    return FinishEvent(EventKind::Lost, 0, "", j);
}

}  // namespace qvr::runner
