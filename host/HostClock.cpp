#include "HostClock.h"

#include <atomic>
#include <chrono>
#include <ctime>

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
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        return DateTime();
    }
    CivilTime c;
    c.year = local.tm_year + 1900;
    c.month = local.tm_mon + 1;
    c.day = local.tm_mday;
    c.hour = local.tm_hour;
    c.minute = local.tm_min;
    // A leap second (60) is taken as the last second of its minute.
    c.second = local.tm_sec > 59 ? 59 : local.tm_sec;
    return DateTime::FromCivil(c);
}

IClock& HostClock() {
    IClock* installed = g_installedClock.load();
    return installed ? *installed : TheSystemClock();
}

void InstallHostClock(IClock* clock) {
    g_installedClock.store(clock);
}
