// Serial settings as a termios: raw 8-bit line discipline, the configured baud rate and
// character format, receiver on, modem control lines ignored, no flow control.
#pragma once

#include <termios.h>

#include "host/QvrBaseApi.h"
#include "host/SerialSettings.h"

// False when this system cannot express the settings (a rate without a speed constant,
// mark or space parity without CMSPAR); tio is then unspecified.
QVRBASE_API bool BuildTermios(const SerialSettings& settings, termios& tio);
