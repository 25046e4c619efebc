/*
 * Turns runner events into running totals and short histories. The constructor subscribes to the
 * bus, so events queue up from then on; TakeEvents drains the queue, passes the events one by one
 * to Apply, and drops outages that have left the window. The taking thread and other callers may
 * all drain the queue, with m_mutex guarding both the draining and the counts. Readers work on
 * what Copy returns, so they hold no lock while they render.
 */
#include "http/SiteMetrics.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "core/TextCodec.h"
#include "host/ThreadName.h"
#include "http/SiteSnapshot.h"

namespace qvr::runner::http {

namespace {

constexpr EventKinds kCountedKinds =
    static_cast<EventKinds>(EventKind::Outcome) | static_cast<EventKinds>(EventKind::Frame) |
    static_cast<EventKinds>(EventKind::Port) | static_cast<EventKinds>(EventKind::Dial);
constexpr std::size_t kTakenPerCall = 100000;
// The taking thread's longest wait, and so how late it sees a stop.
constexpr std::chrono::milliseconds kTakeWait(200);

void ApplyOutcome(SiteCounts& counts, const RunnerEvent& e) {
    SettledCommand c;
    c.id = e.command;
    c.rtu = e.rtu;
    c.channel = e.channel;
    c.door = DoorOfSource(e.source);
    c.outcome = e.outcome;
    c.settled = UnixOfLocalText(e.time);
    // Counted whether or not an answer came; the reply histogram below takes only answered
    // commands.
    ++counts.commands[{c.door, c.outcome}];
    const std::int64_t sent = UnixOfLocalText(e.sent);
    const std::int64_t answered = UnixOfLocalText(e.answered);
    // An unreadable or empty time is -1 and fails this test, leaving waitSecs at -1. Sent at
    // 12:00:00 and answered at 12:00:03 gives 3 s.
    if (sent >= 0 && answered >= sent) {
        c.waitSecs = static_cast<double>(answered - sent);
        counts.replies.Observe(c.waitSecs);
    }
    counts.recent.push_back(std::move(c));
    while (counts.recent.size() > kRecentShown) {
        counts.recent.pop_front();
    }
}

void ApplyPort(SiteCounts& counts, const RunnerEvent& e, std::int64_t now) {
    const int port = e.port;
    const std::string& state = e.state;
    const std::int64_t at = UnixOfLocalText(e.time);
    // An event without a readable time is dated by the moment it is taken in.
    const std::int64_t when = at >= 0 ? at : now;
    if (state == "lost" || state == "unavailable") {
        ++counts.outages[{port, state}];
        counts.portOutages.push_back({port, state, when, -1});
        return;
    }
    // Any other state ends the open outages of this port, and there may be more than one, as
    // "lost" and "unavailable" each add an entry.
    for (PortOutage& o : counts.portOutages) {
        if (o.port == port && o.end < 0) {
            o.end = when;
        }
    }
}

void ApplyDial(SiteCounts& counts, const RunnerEvent& e) {
    // A modem's text: a control byte in it would reach the page's reader as it is.
    std::string result = EscapeControlBytes(e.result);
    if (result.empty()) {
        return;
    }
    // A name already in the map goes on being counted at the limit. With 16 names held, a new one
    // becomes "other", so the map stops at 17 entries.
    if (counts.dials.count(result) == 0 && counts.dials.size() >= kDialResultsNamed) {
        result = "other";
    }
    ++counts.dials[result];
}

void ForgetOldOutages(SiteCounts& counts, std::int64_t now) {
    while (!counts.portOutages.empty()) {
        const PortOutage& o = counts.portOutages.front();
        // With now at 10000, an outage that ended at 6000 goes and one that ended at 6500 stays.
        // An outage still open also stops the loop.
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
    // Lets mktime work out whether daylight saving time held at that local time.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    return t == static_cast<std::time_t>(-1) ? -1 : static_cast<std::int64_t>(t);
}

SiteMetrics::SiteMetrics(EventBus& bus) : m_bus(bus), m_events(bus.Subscribe(kCountedKinds)) {}

SiteMetrics::~SiteMetrics() {
    // The thread must have ended before its queue is unsubscribed.
    StopTaking();
    m_bus.Unsubscribe(m_events);
}

void SiteMetrics::StartTaking() {
    if (m_taker.joinable()) {
        return;
    }
    // Cleared before the thread starts, or a start after a stop would end at once.
    m_stopTaking = false;
    m_taker = std::thread([this] {
        NameThisThread("http metrics");
        while (!m_stopTaking) {
            // Waits without m_mutex, so that a scrape can take events and copy meanwhile.
            m_events->WaitFor(kTakeWait);
            TakeEvents(static_cast<std::int64_t>(std::time(nullptr)));
        }
    });
}

void SiteMetrics::StopTaking() {
    m_stopTaking = true;
    if (m_taker.joinable()) {
        m_taker.join();
    }
}

void SiteMetrics::Apply(SiteCounts& counts, const RunnerEvent& event, std::int64_t now) {
    switch (event.kind) {
        case EventKind::Lost:
            counts.lostEvents += event.count;
            break;
        case EventKind::Outcome:
            ApplyOutcome(counts, event);
            break;
        case EventKind::Frame: {
            const std::int64_t at = UnixOfLocalText(event.time);
            counts.lastFrame[event.rtu] = at >= 0 ? at : now;
            break;
        }
        case EventKind::Port:
            ApplyPort(counts, event, now);
            break;
        case EventKind::Dial:
            ApplyDial(counts, event);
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
