// A host clock that stands still, so that a pass sees the same "now" in every iteration.
#pragma once

#include "host/DateTime.h"
#include "host/HostClock.h"

namespace qvr::bench {

class FixedClock : public IClock {
public:
    explicit FixedClock(DateTime now) : m_now(now) { InstallHostClock(this); }
    ~FixedClock() override { InstallHostClock(nullptr); }
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;

    DateTime Now() override { return m_now; }

private:
    DateTime m_now;
};

}  // namespace qvr::bench
