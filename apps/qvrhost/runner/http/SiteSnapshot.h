// A copy of what the site's page, /metrics and /healthz show of the running host, made by the
// main loop once a second from the channels' counters and the ledger, and handed whole to the
// HTTP thread: that thread never reads a channel's own state or takes a channel's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvr::runner::http {

struct ChannelSnapshot {
    std::string name;  // UTF-8
    int port = 0;      // the configured port's number
    std::string device;
    bool portUp = false;
    bool threadAlive = false;
    std::uint64_t bytesIn = 0, bytesOut = 0;
    std::uint64_t framesIn = 0, framesOut = 0;
    std::uint64_t rejectsNoHead = 0, rejectsBrokenFrame = 0;
    std::uint64_t unmatchedReplies = 0;
    std::uint64_t outages = 0;
    int openCommands = 0;
    int sleepSecs = 0;  // the channel's SLEEP: from this contact age an RTU is woken
};

struct RtuSnapshot {
    int id = 0;
    std::string channel;
    std::int64_t lastContact = -1;  // Unix seconds; -1: no contact yet
};

struct OpenCommandSnapshot {
    int id = 0;
    int rtu = 0;
    std::string channel;
    std::string door;   // "configuration", "control" or "broker"
    std::string state;  // "waiting", "pending", "sent"
};

struct SiteSnapshot {
    bool running = false;    // false: the channels are not running yet
    std::int64_t taken = 0;  // Unix seconds
    std::string version;
    std::vector<ChannelSnapshot> channels;
    std::vector<RtuSnapshot> rtus;
    std::vector<OpenCommandSnapshot> openCommands;  // oldest first, at most kOpenShown
    bool ledgerWritable = true;
    std::uint64_t ledgerWriteErrors = 0;
    int silenceSecs = 0;       // contact age from which an RTU shows as silent
    int brokerConnected = -1;  // 1 connected, 0 not, -1 no broker bridge configured
};

constexpr std::size_t kOpenShown = 50;

// The door a command came through, from its source as the ledger keeps it.
std::string DoorOfSource(const std::string& source);

// Whether the host is well: it runs, every channel's thread runs and the ledger takes writes. ok
// false with the reason, in words for a person.
struct SiteHealth {
    bool ok = true;
    std::string reason;
};
SiteHealth HealthOf(const SiteSnapshot& snapshot);
// The part of it a restart can mend: the host runs and every channel's thread runs. The
// service manager's watchdog goes by this one. A ledger that takes no writes (a full disk)
// is not mended by a restart: the runner keeps running, refuses new commands and takes
// them again once the file does.
SiteHealth ChannelHealthOf(const SiteSnapshot& snapshot);

}  // namespace qvr::runner::http
