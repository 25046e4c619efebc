#include "http/SiteMetrics.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "http/SiteSnapshot.h"

namespace qvr::runner::http {

namespace {

using json = nlohmann::json;

constexpr EventKinds kCountedKinds =
    static_cast<EventKinds>(EventKind::Outcome) | static_cast<EventKinds>(EventKind::Frame) |
    static_cast<EventKinds>(EventKind::Port) | static_cast<EventKinds>(EventKind::Dial);
constexpr std::size_t kTakenPerCall = 100000;

std::string StringOf(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int IntOf(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<int>() : 0;
}

void ApplyOutcome(SiteCounts& counts, const json& j) {
    SettledCommand c;
    c.id = IntOf(j, "id");
    c.rtu = IntOf(j, "rtu");
    c.channel = StringOf(j, "channel");
    c.door = DoorOfSource(StringOf(j, "source"));
    c.outcome = StringOf(j, "outcome");
    c.settled = UnixOfLocalText(StringOf(j, "time"));
    ++counts.commands[{c.door, c.outcome}];
    const std::int64_t sent = UnixOfLocalText(StringOf(j, "sent"));
    const std::int64_t answered = UnixOfLocalText(StringOf(j, "answered"));
    if (sent >= 0 && answered >= sent) {
        c.waitSecs = static_cast<double>(answered - sent);
        counts.replies.Observe(c.waitSecs);
    }
    counts.recent.push_back(std::move(c));
    while (counts.recent.size() > kRecentShown) {
        counts.recent.pop_front();
    }
}

void ApplyPort(SiteCounts& counts, const json& j, std::int64_t now) {
    const int port = IntOf(j, "port");
    const std::string state = StringOf(j, "state");
    const std::int64_t at = UnixOfLocalText(StringOf(j, "time"));
    const std::int64_t when = at >= 0 ? at : now;
    if (state == "lost" || state == "unavailable") {
        ++counts.outages[{port, state}];
        counts.portOutages.push_back({port, state, when, -1});
        return;
    }
    for (PortOutage& o : counts.portOutages) {
        if (o.port == port && o.end < 0) {
            o.end = when;
        }
    }
}

void ApplyDial(SiteCounts& counts, const json& j) {
    const auto it = j.find("result");
    if (it == j.end() || !it->is_string()) {
        return;
    }
    std::string result = it->get<std::string>();
    if (counts.dials.count(result) == 0 && counts.dials.size() >= kDialResultsNamed) {
        result = "other";
    }
    ++counts.dials[result];
}

void ForgetOldOutages(SiteCounts& counts, std::int64_t now) {
    while (!counts.portOutages.empty()) {
        const PortOutage& o = counts.portOutages.front();
        if (o.end < 0 || o.end >= now - kOutageWindowSecs) {
            break;
        }
        counts.portOutages.pop_front();
    }
}

}  // namespace

std::int64_t UnixOfLocalText(const std::string& text) {
    std::tm tm{};
    int year = 0, month = 0;
    if (text.size() != 19 || std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &year, &month,
                                         &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
        return -1;
    }
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    return t == static_cast<std::time_t>(-1) ? -1 : static_cast<std::int64_t>(t);
}

SiteMetrics::SiteMetrics(EventBus& bus) : m_bus(bus), m_events(bus.Subscribe(kCountedKinds)) {}

SiteMetrics::~SiteMetrics() {
    m_bus.Unsubscribe(m_events);
}

void SiteMetrics::Apply(SiteCounts& counts, const RunnerEvent& event, std::int64_t now) {
    if (event.kind == EventKind::Lost) {
        const json j = json::parse(event.json, nullptr, false);
        counts.lostEvents += j.is_object() ? j.value("count", 0ull) : 0ull;
        return;
    }
    const json j = json::parse(event.json, nullptr, false);
    if (!j.is_object()) {
        return;
    }
    switch (event.kind) {
        case EventKind::Outcome:
            ApplyOutcome(counts, j);
            break;
        case EventKind::Frame: {
            const std::int64_t at = UnixOfLocalText(StringOf(j, "time"));
            counts.lastFrame[event.rtu] = at >= 0 ? at : now;
            break;
        }
        case EventKind::Port:
            ApplyPort(counts, j, now);
            break;
        case EventKind::Dial:
            ApplyDial(counts, j);
            break;
        default:
            break;
    }
}

void SiteMetrics::TakeEvents(std::int64_t now) {
    // Taken and applied under one lock, so that two takers keep the events' order.
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::vector<EventPtr> events = m_events->Take(kTakenPerCall);
    for (const EventPtr& e : events) {
        Apply(m_counts, *e, now);
    }
    ForgetOldOutages(m_counts, now);
}

SiteCounts SiteMetrics::Copy() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts;
}

}  // namespace qvr::runner::http
