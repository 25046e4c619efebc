/*
 * Keeps the time as one atomic count of seconds, so a test can move the clock while other threads
 * read it.
 */
#include "tests/support/FakeClock.h"

DateTime At(int year, int month, int day, int hour, int minute, int second) {
    CivilTime c;
    c.year = year;
    c.month = month;
    c.day = day;
    c.hour = hour;
    c.minute = minute;
    c.second = second;
    return DateTime::FromCivil(c);
}

FakeClock::FakeClock() : FakeClock(At(2024, 5, 1, 12, 0, 0)) {}

FakeClock::FakeClock(DateTime start) : m_secs(start.SecondsSinceZero()) {}

DateTime FakeClock::Now() {
    return DateTime::FromSeconds(m_secs.load());
}

void FakeClock::Set(DateTime t) {
    m_secs.store(t.SecondsSinceZero());
}

void FakeClock::Step(std::int64_t seconds) {
    m_secs.fetch_add(seconds);
}

ScopedHostClock::ScopedHostClock(IClock& clock) {
    InstallHostClock(&clock);
}

// Scopes do not nest: ending an inner one brings back the system clock, not the outer scope's
// clock.
ScopedHostClock::~ScopedHostClock() {
    InstallHostClock(nullptr);
}
