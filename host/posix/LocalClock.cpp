#include "host/LocalClock.h"

#include <ctime>

namespace {

// The last second this thread turned into local time, and what it became. localtime_r takes
// the C library's one time-zone lock, which every channel's thread would otherwise take
// several times a step; within one second the answer is the same.
struct KeptSecond {
    bool kept = false;
    std::time_t second = 0;
    CivilTime civil;
};
thread_local KeptSecond t_kept;

}  // namespace

bool ReadLocalCivilTime(CivilTime& c) {
    const std::time_t now = std::time(nullptr);
    if (t_kept.kept && t_kept.second == now) {
        c = t_kept.civil;
        return true;
    }
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        return false;
    }
    c.year = local.tm_year + 1900;
    c.month = local.tm_mon + 1;
    c.day = local.tm_mday;
    c.hour = local.tm_hour;
    c.minute = local.tm_min;
    c.second = local.tm_sec > 59 ? 59 : local.tm_sec;
    t_kept = KeptSecond{true, now, c};
    return true;
}
