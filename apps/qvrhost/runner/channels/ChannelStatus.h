// What a user can ask about each channel while the runner runs (SIGUSR1) and sees at exit.
// Counters are written by the channel's thread and read by the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

class CQVRAcqThread;
class ModemRelay;

namespace qvr::runner {

struct ChannelStatus {
    std::string name;   // UTF-8
    int dialPort = -1;  // relay port of a dial-mode channel, -1 in direct mode
    // The channel object, whose protocols' counters the table shows too; null until it is made.
    const CQVRAcqThread* channel = nullptr;

    std::atomic<std::uint64_t> bytesIn{0};
    std::atomic<std::uint64_t> bytesOut{0};
    std::atomic<std::uint64_t> framesIn{0};
    std::atomic<std::uint64_t> framesOut{0};
    std::atomic<std::uint64_t> wakeups{0};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> givenUp{0};
    std::atomic<std::uint64_t> unmatchedReplies{0};  // replies that answered no sent command
    std::atomic<std::uint64_t> outages{0};
    std::atomic<std::int64_t> lastOutage{-1};  // seconds since the zero date-time; -1 none
    std::atomic<bool> portOpen{false};
    std::atomic<bool> inOutage{false};       // lost, and not reopened yet
    std::atomic<bool> threadRunning{false};  // the channel's thread is inside its Run
    // The last byte written or received on the channel's port, on the host's monotonic
    // clock (ms); the lowest value when none yet. A dialled call idle since then is hung up.
    std::atomic<std::int64_t> lastLineActivityMs{std::numeric_limits<std::int64_t>::min()};
};

// "open", "closed" (not opened yet, or closed), "lost" (an outage not over yet).
const char* PortStateName(const ChannelStatus& status);

// The table, one row per channel; dial texts and result codes come from the relay's port,
// LINK's rejects by reason (no head, broken frame) from the channel object.
std::string FormatStatusTable(const std::vector<const ChannelStatus*>& channels,
                              const ModemRelay* relay);

}  // namespace qvr::runner
