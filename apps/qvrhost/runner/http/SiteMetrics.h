// The counters that only the events tell (commands by door and outcome, reply times, port
// outages by kind, dial results, each RTU's last frame), kept from the event bus on a queue of
// their own, and what the page shows of the last hour. Thread-safe: the main loop and the
// HTTP thread both take the queued events in; a copy is read under the lock only.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "events/EventBus.h"
#include "http/MetricsText.h"

namespace qvr::runner::http {

struct SettledCommand {
    int id = 0;
    int rtu = 0;
    std::string channel;
    std::string door;
    std::string outcome;
    std::int64_t settled = 0;  // Unix seconds
    double waitSecs = -1;      // from its last frame to the answer; -1 when not answered
};

// An outage of a channel's port: from start to end (Unix seconds), end -1 while it lasts.
struct PortOutage {
    int port = 0;
    std::string kind;  // "lost" or "unavailable"
    std::int64_t start = 0;
    std::int64_t end = -1;
};

struct SiteCounts {
    std::map<std::pair<std::string, std::string>, std::uint64_t> commands;  // door, outcome
    SecondsHistogram replies;
    std::map<std::pair<int, std::string>, std::uint64_t> outages;  // port, kind
    std::map<std::string, std::uint64_t> dials;                    // result code
    std::map<int, std::int64_t> lastFrame;  // RTU -> Unix seconds of its last frame
    std::uint64_t lostEvents = 0;           // the queue was full
    std::deque<SettledCommand> recent;      // newest last, at most kRecentShown
    std::deque<PortOutage> portOutages;     // the last hour's, oldest first
};

constexpr std::size_t kRecentShown = 50;
// Distinct dial result codes counted by name; further ones count as "other" (the modem is
// outside input, and each name is a series of its own).
constexpr std::size_t kDialResultsNamed = 16;
constexpr std::int64_t kOutageWindowSecs = 3600;

class SiteMetrics {
public:
    explicit SiteMetrics(EventBus& bus);
    ~SiteMetrics();
    SiteMetrics(const SiteMetrics&) = delete;
    SiteMetrics& operator=(const SiteMetrics&) = delete;

    // Takes in what waits on the queue; now: Unix seconds, for the outage window.
    void TakeEvents(std::int64_t now);
    // A thread of its own ("http metrics") that takes the events in as they come, so that a
    // scrape finds them counted already; Stop ends it (the destructor too).
    void StartTaking();
    void StopTaking();
    SiteCounts Copy() const;

    // One event, as TakeEvents applies it (the tests feed them here).
    static void Apply(SiteCounts& counts, const RunnerEvent& event, std::int64_t now);

private:
    EventBus& m_bus;
    std::shared_ptr<EventSubscription> m_events;
    std::thread m_taker;
    std::atomic<bool> m_stopTaking{false};
    mutable std::mutex m_mutex;
    SiteCounts m_counts;
};

// "YYYY-MM-DD HH:MM:SS" of the host's local clock as Unix seconds; -1 when it is not one.
std::int64_t UnixOfLocalText(const std::string& text);

}  // namespace qvr::runner::http
