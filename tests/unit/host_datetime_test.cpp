/*
 * Checks the calendar arithmetic of DateTime and TimeSpan and the clock behind DateTime::Now().
 * Time is a signed count of seconds from 1899-12-30 00:00:00, and civil fields are converted to
 * and from that count, first for known dates and then day by day over four centuries. The clock
 * tests replace the process's clock for a scope, then compare the system clock with the C
 * library's local time. Those comparisons use std::localtime, whose result lives in a shared
 * buffer, so each result is copied at once.
 */
#include <gtest/gtest.h>
#include <ostream>

#include <cctype>
#include <climits>
#include <cstdint>
#include <ctime>

#include "host/DateTime.h"
#include "host/HostClock.h"
#include "tests/support/CaseName.h"
#include "tests/support/FakeClock.h"

namespace {

struct CivilCase {
    CivilTime civil;
    // Negative before the zero moment: 1899-12-29 23:59:59 is -1.
    std::int64_t seconds;
    const char* text;
};

// "1899-12-30 00:00:00" -> "At1899_12_30_00_00_00".
std::string NameOf(const CivilCase& c) {
    // A gtest parameter name may hold only letters, digits and underscores, so each character that
    // is not a digit becomes an underscore.
    std::string name = "At";
    for (const char ch : std::string(c.text)) {
        // The cast is needed because std::isdigit is undefined for a negative char value.
        name += std::isdigit(static_cast<unsigned char>(ch)) ? ch : '_';
    }
    return name;
}

void PrintTo(const CivilCase& c, std::ostream* os) {
    *os << c.text;
}

class DateTimeCivil : public ::testing::TestWithParam<CivilCase> {};

TEST_P(DateTimeCivil, ConvertsBothWaysAndFormats) {
    const CivilCase& c = GetParam();
    // Each direction starts from the table, not from the other's result, so two errors that cancel
    // out in a round trip still show.
    const DateTime t = DateTime::FromCivil(c.civil);
    EXPECT_EQ(t.SecondsSinceZero(), c.seconds);
    const CivilTime back = DateTime::FromSeconds(c.seconds).ToCivil();
    EXPECT_EQ(back.year, c.civil.year);
    EXPECT_EQ(back.month, c.civil.month);
    EXPECT_EQ(back.day, c.civil.day);
    EXPECT_EQ(back.hour, c.civil.hour);
    EXPECT_EQ(back.minute, c.civil.minute);
    EXPECT_EQ(back.second, c.civil.second);
    EXPECT_EQ(t.Format(), c.text);
}

// Expected seconds computed independently (Python's datetime, proleptic Gregorian).
INSTANTIATE_TEST_SUITE_P(
    KnownDates, DateTimeCivil,
    ::testing::Values(CivilCase{{1899, 12, 30, 0, 0, 0}, 0, "1899-12-30 00:00:00"},
                      CivilCase{{1899, 12, 31, 0, 0, 0}, 86400, "1899-12-31 00:00:00"},
                      CivilCase{{1900, 1, 1, 0, 0, 0}, 172800, "1900-01-01 00:00:00"},
                      CivilCase{{1900, 3, 1, 0, 0, 0}, 5270400, "1900-03-01 00:00:00"},
                      CivilCase{{1970, 1, 1, 0, 0, 0}, 2209161600LL, "1970-01-01 00:00:00"},
                      CivilCase{{2000, 2, 29, 12, 34, 56}, 3160989296LL, "2000-02-29 12:34:56"},
                      CivilCase{{2024, 5, 1, 12, 0, 0}, 3923726400LL, "2024-05-01 12:00:00"},
                      CivilCase{{1600, 3, 1, 0, 0, 0}, -9461750400LL, "1600-03-01 00:00:00"},
                      CivilCase{{9999, 12, 31, 23, 59, 59}, 255611462399LL, "9999-12-31 23:59:59"},
                      CivilCase{{1899, 12, 29, 23, 59, 59}, -1, "1899-12-29 23:59:59"},
                      CivilCase{{1, 1, 1, 0, 0, 0}, -59926435200LL, "0001-01-01 00:00:00"}),
    [](const ::testing::TestParamInfo<CivilCase>& info) { return NameOf(info.param); });

// 400 Gregorian years have 400 * 365 + 97 = 146097 days, after which the calendar repeats, so this
// walk meets each leap year rule. Day 0 is the first value of previous, and the loop runs from day
// 1.
TEST(DateTimeCivil, EveryDayOfFourCenturiesRoundTripsAndFollowsTheDayBefore) {
    const std::int64_t start = DateTime::FromCivil({1800, 1, 1, 0, 0, 0}).SecondsSinceZero();
    CivilTime previous = DateTime::FromSeconds(start).ToCivil();
    for (std::int64_t day = 1; day < 146097; ++day) {
        // 3723 seconds are 01:02:03. A time other than midnight shows that the time of day is
        // split off without moving the date.
        const DateTime t = DateTime::FromSeconds(start + day * 86400 + 3723);
        const CivilTime c = t.ToCivil();
        ASSERT_EQ(DateTime::FromCivil(c), t);
        ASSERT_EQ(c.hour * 3600 + c.minute * 60 + c.second, 3723);
        const bool nextDay = c.day == previous.day + 1 && c.month == previous.month;
        // A new month must start at day 1 and follow the last one directly: 1800-02-28 goes to
        // 1800-03-01, as 1800 has no leap day, and 1800-12-31 goes to 1801-01-01.
        const bool nextMonth =
            c.day == 1 && (c.month == previous.month + 1 ||
                           (c.month == 1 && previous.month == 12 && c.year == previous.year + 1));
        ASSERT_TRUE(nextDay || nextMonth) << t.Format();
        previous = c;
    }
}

TEST(DateTimeCivil, MonthsOutsideTheYearCarryIntoIt) {
    EXPECT_EQ(DateTime::FromCivil({2023, 13, 1, 0, 0, 0}),
              DateTime::FromCivil({2024, 1, 1, 0, 0, 0}));
    EXPECT_EQ(DateTime::FromCivil({2024, 0, 1, 0, 0, 0}),
              DateTime::FromCivil({2023, 12, 1, 0, 0, 0}));
    // Days carry as well: February 2024 has 29 days, so day 30 is the first of March.
    EXPECT_EQ(DateTime::FromCivil({2024, 2, 30, 0, 0, 0}),
              DateTime::FromCivil({2024, 3, 1, 0, 0, 0}));
}

TEST(TimeSpan, SpansOfAnyThirtyTwoBitMinuteCountDoNotOverflow) {
    // INT32_MAX minutes are 128849018820 seconds, far beyond 32 bits, so the span has to widen
    // before it multiplies. The expected value casts first for the same reason.
    const TimeSpan longest(0, 0, INT32_MAX, 0);
    EXPECT_EQ(longest.GetTotalSeconds(), static_cast<std::int64_t>(INT32_MAX) * 60);
    const TimeSpan shortest(0, 0, INT32_MIN, 0);
    EXPECT_EQ(shortest.GetTotalSeconds(), static_cast<std::int64_t>(INT32_MIN) * 60);

    const DateTime now = At(2024, 5, 1, 12, 0, 0);
    EXPECT_GT((now + longest) - now, TimeSpan(0));
    EXPECT_EQ(((now + longest) - now), longest);
    EXPECT_EQ((now + longest).ToCivil().year, 6107);  // 4083 years on
    EXPECT_LT(now + shortest, now);
    // A default DateTime is second 0, so the difference is the plain count.
    EXPECT_EQ((now - DateTime()).GetTotalSeconds(), now.SecondsSinceZero());
}

TEST(HostClock, ReadsTheInstalledClockAndFallsBackToTheSystemClock) {
    {
        // The fake is declared before its installer and so is destroyed after it: the installed
        // clock never refers to a dead object.
        FakeClock fake(At(2030, 1, 2, 3, 4, 5));
        ScopedHostClock installed(fake);
        EXPECT_EQ(DateTime::Now(), At(2030, 1, 2, 3, 4, 5));
        // 03:04:05 plus 65 seconds is 03:05:10.
        fake.Step(65);
        EXPECT_EQ(DateTime::Now().Format(), "2030-01-02 03:05:10");
        // A clock set back is followed as it is; Now() does not hold on to the later time.
        fake.Step(-3600);
        EXPECT_EQ(DateTime::Now().Format(), "2030-01-02 02:05:10");
        fake.Set(At(2001, 1, 1));
        EXPECT_EQ(DateTime::Now(), At(2001, 1, 1));
    }
    // Read before Now(), so the difference cannot be negative while the clock runs forward; up to
    // two seconds are allowed for the time between the reads.
    const std::time_t before = std::time(nullptr);
    const DateTime now = DateTime::Now();
    const std::tm local = *std::localtime(&before);  // no other thread here
    // std::tm counts years from 1900 and months from 0.
    const DateTime expected = At(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                 local.tm_hour, local.tm_min, local.tm_sec);
    EXPECT_GE((now - expected).GetTotalSeconds(), 0);
    EXPECT_LE((now - expected).GetTotalSeconds(), 2);
}

}  // namespace

// The system clock keeps the local time of the last second it read on each thread: a read in
// a later second must still give that second, as the C library does.
TEST(HostClock, TheSystemClockFollowsTheSecondsAsTheyPass) {
    const auto civil = [](std::time_t t) {
        const std::tm local = *std::localtime(&t);  // no other thread here
        // The C library may report second 60 for a leap second, which is cut to 59 here.
        return At(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec);
    };
    const std::time_t first = std::time(nullptr);
    int changes = 0;
    // Until the second has changed once (about a second at most), every read against the
    // system's own answer for the seconds just before and just after it.
    while (changes == 0) {
        // The second may turn between the two outer reads, so the value in the middle may belong
        // to either of them.
        const std::time_t before = std::time(nullptr);
        const DateTime now = DateTime::Now();
        const std::time_t after = std::time(nullptr);
        ASSERT_TRUE(now == civil(before) || now == civil(after))
            << now.Format() << " between " << civil(before).Format() << " and "
            << civil(after).Format();
        changes = after != first ? 1 : 0;
    }
}
