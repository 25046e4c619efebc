/*
 * Reads the computer's local date and time; it always returns true, and stores a second of 60 as
 * 59.
 */
#include "host/LocalClock.h"

#include <windows.h>

bool ReadLocalCivilTime(CivilTime& c) {
    SYSTEMTIME local{};
    GetLocalTime(&local);
    c.year = local.wYear;
    c.month = local.wMonth;
    c.day = local.wDay;
    c.hour = local.wHour;
    c.minute = local.wMinute;
    c.second = local.wSecond > 59 ? 59 : local.wSecond;
    return true;
}
