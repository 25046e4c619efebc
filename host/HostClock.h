// The clock seam: where "now" comes from. The real clock reads the system's local time;
// tests install a settable one and step it.
#pragma once

#include <cstdint>

#include "DateTime.h"
#include "QvrBaseApi.h"

class QVRBASE_API IClock {
public:
    virtual ~IClock() = default;
    virtual DateTime Now() = 0;
    // Milliseconds on a clock that never goes back and does not follow changes of the wall
    // clock, for waits and least intervals. Only differences of two readings mean anything.
    // The machine's monotonic clock unless a clock overrides it.
    virtual std::int64_t MonotonicMs();
};

// The local wall clock of the machine, to the whole second.
class QVRBASE_API SystemClock : public IClock {
public:
    DateTime Now() override;
};

// The clock that DateTime::Now() reads. Never null: without an installed clock it is the
// system clock. The installed clock is not owned and must outlive its installation.
QVRBASE_API IClock& HostClock();
QVRBASE_API void InstallHostClock(IClock* clock);  // null restores the system clock
