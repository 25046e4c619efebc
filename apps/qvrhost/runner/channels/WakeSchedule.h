// The moments at which a channel has time-driven work between its steps, so that the main
// loop can wake it then.
//
// An idle channel (port open, nothing pending) sleeps between steps until input comes or it
// is woken; nothing else ends that wait. What its between-steps hook does by the clock while
// idle is one thing: entering a scheduled command when its time comes. Reply time-outs and retries
// of failed commands concern commands in the pending list, and while any is there the channel is
// not idle and keeps the tick. So the moments of the scheduled entries are all that needs waking
// for; the main loop wakes each channel at each of its moments, and the wake outlives a step in
// progress, so the hook that runs after it sees the moment come.
#pragma once

#include <map>
#include <vector>

#include "host/DateTime.h"

namespace qvr::runner {

class WakeSchedule {
public:
    // Channel (an index of the runner's) has work due at the moment at.
    void Add(DateTime at, int channel);
    // The channels with a moment at or before now, each once, in ascending order; those
    // moments are done with.
    std::vector<int> TakeDue(DateTime now);
    bool Empty() const { return m_moments.empty(); }

private:
    std::multimap<DateTime, int> m_moments;
};

}  // namespace qvr::runner
