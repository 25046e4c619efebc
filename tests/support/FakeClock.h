// A settable, steppable clock, and the installer that makes it the host clock for a scope.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/DateTime.h"
#include "host/HostClock.h"

// A date-time from its calendar parts.
DateTime At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

class FakeClock : public IClock {
public:
    // Starts at 2024-05-01 12:00:00.
    FakeClock();
    explicit FakeClock(DateTime start);

    DateTime Now() override;
    void Set(DateTime t);
    // Moves the clock on by seconds (back for a negative count).
    void Step(std::int64_t seconds);

private:
    std::atomic<std::int64_t> m_secs;
};

// Installs a clock as the host clock; puts the system clock back when it goes out of scope.
class ScopedHostClock {
public:
    explicit ScopedHostClock(IClock& clock);
    ~ScopedHostClock();
    ScopedHostClock(const ScopedHostClock&) = delete;
    ScopedHostClock& operator=(const ScopedHostClock&) = delete;
};

// A fake clock that is the host clock for as long as it lives.
class InstalledFakeClock : public FakeClock {
public:
    InstalledFakeClock() : m_install(*this) {}
    explicit InstalledFakeClock(DateTime start) : FakeClock(start), m_install(*this) {}

private:
    ScopedHostClock m_install;
};

// An installed fake clock whose monotonic reading stands still until a test moves it.
class SteppedMonotonicClock : public InstalledFakeClock {
public:
    explicit SteppedMonotonicClock(std::int64_t startMs = 5000) : ms(startMs) {}
    std::int64_t MonotonicMs() override { return ms.load(); }
    std::atomic<std::int64_t> ms;
};
