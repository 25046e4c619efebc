// When a port that failed to open may be tried again: one attempt an interval at most, counted
// on a monotonic clock (the host clock's MonotonicMs) from the last attempt that failed. A port
// that has not failed to open since it was last open may be tried at once. Channel ports and
// the modem ports of the relay follow the same policy.
#pragma once

#include <cstdint>
#include <optional>

#include "QvrBaseApi.h"

class QVRBASE_API ReopenPolicy {
public:
    static constexpr std::int64_t kIntervalMs = 1000;

    // 0 or below: every attempt may go.
    explicit ReopenPolicy(std::int64_t intervalMs = kIntervalMs) : m_intervalMs(intervalMs) {}

    // lastFailedMs: when the last attempt failed, or nothing when none has since the port was
    // last open. How long until an attempt may go at nowMs: nothing when attempts wait for no
    // time (none failed, or no interval), 0 when one may go now.
    std::optional<std::int64_t> WaitMs(std::optional<std::int64_t> lastFailedMs,
                                       std::int64_t nowMs) const;
    bool MayTryNow(std::optional<std::int64_t> lastFailedMs, std::int64_t nowMs) const;

    std::int64_t IntervalMs() const { return m_intervalMs; }

private:
    std::int64_t m_intervalMs;
};
