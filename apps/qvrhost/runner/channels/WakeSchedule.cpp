/*
 * Keeps the moments sorted by time, so that the due ones form a prefix that is read and then
 * erased.
 */
#include "channels/WakeSchedule.h"

#include <algorithm>

namespace qvr::runner {

void WakeSchedule::Add(DateTime at, int channel) {
    m_moments.emplace(at, channel);
}

std::vector<int> WakeSchedule::TakeDue(DateTime now) {
    std::vector<int> due;
    // A moment equal to now counts as due.
    const auto end = m_moments.upper_bound(now);
    for (auto it = m_moments.begin(); it != end; ++it) {
        due.push_back(it->second);
    }
    m_moments.erase(m_moments.begin(), end);
    // unique drops only neighbours, hence the sort: 2, 0, 2 becomes 0, 2.
    std::sort(due.begin(), due.end());
    due.erase(std::unique(due.begin(), due.end()), due.end());
    return due;
}

}  // namespace qvr::runner
