#include "events/EventJson.h"

#include <cstdint>
#include <memory>

namespace qvr::runner {

using json = nlohmann::ordered_json;

namespace {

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

}  // namespace qvr::runner
