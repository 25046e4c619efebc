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

constexpr KindName kKindNames[] = {
    {EventKind::Outcome, "outcome"}, {EventKind::Frame, "frame"}, {EventKind::Port, "port"},
    {EventKind::Dial, "dial"},       {EventKind::Log, "log"},     {EventKind::Lost, "lost"},
};

// The member key of j when it is a string, else empty.
std::string StringMember(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The fields consumers act on, taken from the object the line is dumped from.
void TakeFields(RunnerEvent& e, const json& j) {
    e.time = StringMember(j, "time");
    e.state = StringMember(j, "state");
    e.result = StringMember(j, "result");
    e.outcome = StringMember(j, "outcome");
    e.source = StringMember(j, "source");
    e.sent = StringMember(j, "sent");
    e.answered = StringMember(j, "answered");
    const auto port = j.find("port");
    if (port != j.end() && port->is_number_integer()) {
        e.port = port->get<int>();
    }
    const auto count = j.find("count");
    if (count != j.end() && count->is_number_unsigned()) {
        e.count = count->get<std::uint64_t>();
    }
}

}  // namespace

json EventTimeOrNull(bool present, DateTime at) {
    return present ? json(at.Format()) : json(nullptr);
}

json BeginEvent(EventKind kind) {
    json j;
    j["event"] = EventKindName(kind);
    j["time"] = DateTime::Now().Format();
    return j;
}

EventPtr FinishEvent(EventKind kind, int rtu, const std::string& channel, const json& j,
                     int command) {
    auto e = std::make_shared<RunnerEvent>();
    e->kind = kind;
    e->rtu = rtu;
    e->command = command;
    e->channel = channel;
    TakeFields(*e, j);
    // Texts reach here from GBK through a converter that writes what it cannot read as \xHH,
    // so they are UTF-8; should one not be, it is replaced, never thrown over.
    e->json = j.dump(-1, ' ', false, json::error_handler_t::replace);
    return e;
}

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
    if (rtu != 0) {
        j["rtu"] = rtu;
    }
    if (!channel.empty()) {
        j["channel"] = channel;
    }
    j["text"] = text;
    return FinishEvent(EventKind::Log, rtu, channel, j);
}

EventPtr MakeLostEvent(std::uint64_t count) {
    json j;
    j["event"] = "lost";
    j["count"] = count;
    return FinishEvent(EventKind::Lost, 0, "", j);
}

}  // namespace qvr::runner
