// Calendar date-times and spans in whole seconds.
//
// A DateTime counts seconds of local wall-clock time from the zero date-time,
// 1899-12-30 00:00:00 (day count 0.0). Both types are 64-bit, so "now minus the zero
// date-time" and a span of any 32-bit number of minutes can never overflow.
#pragma once

#include <cstdint>

#include "QvrBaseApi.h"
#include "Text.h"

class QVRBASE_API TimeSpan {
public:
    constexpr TimeSpan() = default;
    constexpr explicit TimeSpan(std::int64_t seconds) : m_secs(seconds) {}
    // Days, hours, minutes and seconds are added up in 64 bits: no part can overflow.
    constexpr TimeSpan(std::int64_t days, std::int64_t hours, std::int64_t minutes,
                       std::int64_t seconds)
        : m_secs(((days * 24 + hours) * 60 + minutes) * 60 + seconds) {}

    constexpr std::int64_t GetTotalSeconds() const { return m_secs; }

    constexpr bool operator==(TimeSpan o) const { return m_secs == o.m_secs; }
    constexpr bool operator!=(TimeSpan o) const { return m_secs != o.m_secs; }
    constexpr bool operator<(TimeSpan o) const { return m_secs < o.m_secs; }
    constexpr bool operator<=(TimeSpan o) const { return m_secs <= o.m_secs; }
    constexpr bool operator>(TimeSpan o) const { return m_secs > o.m_secs; }
    constexpr bool operator>=(TimeSpan o) const { return m_secs >= o.m_secs; }
    constexpr TimeSpan operator-() const { return TimeSpan(-m_secs); }

private:
    std::int64_t m_secs = 0;
};

struct CivilTime {
    int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0;
};

class QVRBASE_API DateTime {
public:
    // The zero date-time.
    constexpr DateTime() = default;
    static constexpr DateTime FromSeconds(std::int64_t secondsSinceZero) {
        DateTime t;
        t.m_secs = secondsSinceZero;
        return t;
    }
    static DateTime FromCivil(const CivilTime& c);
    // The current local time, to the whole second, from the host clock (see HostClock.h).
    static DateTime Now();

    constexpr std::int64_t SecondsSinceZero() const { return m_secs; }
    CivilTime ToCivil() const;
    // "YYYY-MM-DD HH:MM:SS"
    Text Format() const;

    constexpr bool operator==(DateTime o) const { return m_secs == o.m_secs; }
    constexpr bool operator!=(DateTime o) const { return m_secs != o.m_secs; }
    constexpr bool operator<(DateTime o) const { return m_secs < o.m_secs; }
    constexpr bool operator<=(DateTime o) const { return m_secs <= o.m_secs; }
    constexpr bool operator>(DateTime o) const { return m_secs > o.m_secs; }
    constexpr bool operator>=(DateTime o) const { return m_secs >= o.m_secs; }

    constexpr DateTime operator+(TimeSpan s) const {
        return FromSeconds(m_secs + s.GetTotalSeconds());
    }
    constexpr DateTime operator-(TimeSpan s) const {
        return FromSeconds(m_secs - s.GetTotalSeconds());
    }
    constexpr TimeSpan operator-(DateTime o) const { return TimeSpan(m_secs - o.m_secs); }
    DateTime& operator+=(TimeSpan s) {
        m_secs += s.GetTotalSeconds();
        return *this;
    }
    DateTime& operator-=(TimeSpan s) {
        m_secs -= s.GetTotalSeconds();
        return *this;
    }

private:
    std::int64_t m_secs = 0;
};
