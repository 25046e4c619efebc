/*
 * Routes every DateTime::Now() to the installed clock, held in an atomic pointer, or to a lazily
 * built system clock while that pointer is null.
 */
#include "HostClock.h"

#include <atomic>
#include <chrono>

#include "LocalClock.h"

namespace {

std::atomic<IClock*> g_installedClock{nullptr};

SystemClock& TheSystemClock() {
    static SystemClock clock;
    return clock;
}

}  // namespace

std::int64_t IClock::MonotonicMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

DateTime SystemClock::Now() {
    CivilTime c;
    // On failure c is unspecified, so a default DateTime is returned instead.
    if (!ReadLocalCivilTime(c)) {
        return DateTime();
    }
    return DateTime::FromCivil(c);
}

IClock& HostClock() {
    // Loaded once, so a concurrent install cannot null the pointer between test and dereference.
    IClock* installed = g_installedClock.load();
    return installed ? *installed : TheSystemClock();
}

void InstallHostClock(IClock* clock) {
    g_installedClock.store(clock);
}

DateTime DateTime::Now() {
    return HostClock().Now();
}
