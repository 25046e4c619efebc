// The machine's local wall-clock time, read from the system. Each system defines this in its
// own directory.
#pragma once

#include "DateTime.h"

// The local time now, to the whole second (a leap second counts as the last second of its
// minute). False when the system cannot tell; c is then unspecified.
bool ReadLocalCivilTime(CivilTime& c);
