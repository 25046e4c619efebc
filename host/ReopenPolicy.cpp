/*
 * Works out the wait left after a failed open; no wait and a wait of 0 both let an attempt go.
 */
#include "ReopenPolicy.h"

#include <algorithm>

std::optional<std::int64_t> ReopenPolicy::WaitMs(std::optional<std::int64_t> lastFailedMs,
                                                 std::int64_t nowMs) const {
    if (!lastFailedMs || m_intervalMs <= 0) {
        return std::nullopt;
    }
    // With an interval of 1000 and a failure at 5000, 5300 gives 700 and 6200 gives 0, not -200.
    return std::max<std::int64_t>(0, m_intervalMs - (nowMs - *lastFailedMs));
}

bool ReopenPolicy::MayTryNow(std::optional<std::int64_t> lastFailedMs, std::int64_t nowMs) const {
    return WaitMs(lastFailedMs, nowMs).value_or(0) == 0;
}
