#include "DateTime.h"

#include <cstdio>

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

// Days from 1970-01-01 of a proleptic Gregorian date; month 1..12, any day (it adds linearly).
constexpr std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = FloorDiv(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = FloorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

// Day number of the zero date-time, 1899-12-30, counted from 1970-01-01. A constant, fixed
// when the library is built: a date-time made while other static data are initialised
// never sees it unset.
constexpr std::int64_t kZeroDay = DaysFromCivil(1899, 12, 30);
static_assert(kZeroDay == -25569, "1899-12-30 lies 25569 days before 1970-01-01");

}  // namespace

DateTime DateTime::FromCivil(const CivilTime& c) {
    // A month outside 1..12 carries into the year; days, hours, minutes and seconds add up.
    const std::int64_t monthIndex = static_cast<std::int64_t>(c.month) - 1;
    const std::int64_t year = c.year + FloorDiv(monthIndex, 12);
    const std::int64_t month = monthIndex - FloorDiv(monthIndex, 12) * 12 + 1;
    const std::int64_t days = DaysFromCivil(year, month, 1) + (c.day - 1) - kZeroDay;
    const std::int64_t secs = days * kSecondsPerDay + static_cast<std::int64_t>(c.hour) * 3600 +
                              static_cast<std::int64_t>(c.minute) * 60 + c.second;
    return FromSeconds(secs);
}

CivilTime DateTime::ToCivil() const {
    const std::int64_t days = FloorDiv(m_secs, kSecondsPerDay);
    const std::int64_t rest = m_secs - days * kSecondsPerDay;
    CivilTime c;
    std::int64_t year = 0;
    CivilFromDays(days + kZeroDay, year, c.month, c.day);
    c.year = static_cast<int>(year);
    c.hour = static_cast<int>(rest / 3600);
    c.minute = static_cast<int>(rest / 60 % 60);
    c.second = static_cast<int>(rest % 60);
    return c;
}

Text DateTime::Format() const {
    const CivilTime c = ToCivil();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                  c.minute, c.second);
    return buf;
}
