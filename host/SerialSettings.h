// Serial line settings as a value: baud rate and character format, checked once before a port
// is opened. Each backend applies them in its own way (termios on POSIX).
#pragma once

#include "QvrBaseApi.h"
#include "Text.h"

enum class Parity { None, Odd, Even, Mark, Space };
enum class StopBits { One, Two };

struct SerialSettings {
    int baud = 9600;
    int dataBits = 8;
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
    bool lowLatency = false;
};

// Checks the baud rate and parses "8N1", "7E1", "8O2"...; false with a message that names
// what is wrong (e.g. "format \"9X1\": parity must be N, E, O, M or S").
QVRBASE_API bool ParseSerialSettings(int baud, const Text& format, bool lowLatency,
                                     SerialSettings& out, Text& error);

// True for the standard rates from 50 to 4000000 baud that serial drivers know by name.
QVRBASE_API bool IsStandardBaudRate(int baud);

// "9600 8N1" and the like, for messages.
QVRBASE_API Text FormatSerialSettings(const SerialSettings& settings);
