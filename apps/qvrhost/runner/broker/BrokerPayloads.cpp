/*
 * Builds the JSON text of the messages the bridge words itself, and adds the run to events that
 * are text already. The ordered json type writes members in the order they are set here. All text
 * made from values passes through Dump, so escaping and the handling of bad bytes are decided in
 * one place.
 */
#include "broker/BrokerPayloads.h"

#include <cstdint>
#include <cstdio>
#include <random>

#include "host/DateTime.h"

namespace qvr::runner {

namespace {

using json = nlohmann::ordered_json;

json RefOrNull(const std::string& ref) {
    return ref.empty() ? json(nullptr) : json(ref);
}

std::string Dump(const json& j) {
    // On one line; invalid UTF-8, which a sender's ref may hold, becomes U+FFFD, where the
    // library's default would throw.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string NewRunId() {
    std::random_device source;
    // The first draw fills the upper 32 bits, the second the lower; zero padding keeps the text at
    // 16 digits.
    const std::uint64_t value =
        (static_cast<std::uint64_t>(source()) << 32) ^ static_cast<std::uint64_t>(source());
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::string AcceptedPayload(int id, const std::string& run, const std::string& ref, int rtu,
                            bool repeated) {
    json j;
    j["id"] = id;
    j["run"] = run;
    j["ref"] = RefOrNull(ref);
    j["rtu"] = rtu;
    j["repeated"] = repeated;
    return Dump(j);
}

std::string RejectedPayload(const std::string& run, const std::string& ref, int rtu,
                            const std::string& reason) {
    json j;
    j["event"] = "outcome";
    j["time"] = DateTime::Now().Format();
    j["id"] = nullptr;
    j["run"] = run;
    j["ref"] = RefOrNull(ref);
    // An rtu of 0 stands for one that is not known.
    j["rtu"] = rtu != 0 ? json(rtu) : json(nullptr);
    j["outcome"] = "rejected";
    j["reason"] = reason;
    j["attempts"] = 0;
    return Dump(j);
}

std::string WithRun(const std::string& event, const std::string& run) {
    if (event.size() < 2 || event.front() != '{' || event.back() != '}') {
        return event;
    }
    std::string out = event;
    // {"a":1} loses its brace and gains a comma before "run"; {} leaves only the opening brace, so
    // no comma is added.
    out.pop_back();
    if (out.size() > 1) {
        out += ',';
    }
    out += "\"run\":" + Dump(json(run)) + "}";
    return out;
}

std::string StatusPayload(const json& status, const std::string& run) {
    json j;
    j["online"] = true;
    j["time"] = DateTime::Now().Format();
    j["run"] = run;
    // Copied last: a status member named online, time or run would replace the value set above.
    for (auto it = status.begin(); it != status.end(); ++it) {
        j[it.key()] = it.value();
    }
    return Dump(j);
}

std::string OfflinePayload() {
    return R"({"online":false})";
}

std::string LostPayload(std::uint64_t count) {
    json j;
    j["event"] = "lost";
    j["time"] = DateTime::Now().Format();
    j["count"] = count;
    return Dump(j);
}

}  // namespace qvr::runner
