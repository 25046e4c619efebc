/*
 * Turns a baud rate and a three-character format into SerialSettings, and settings back into text
 * for messages. ParseSerialSettings checks the rate, then the length, then the characters from
 * left to right, and stops at the first fault, so the message names that one alone. It fills a
 * local value and copies it out after the last check, so a failed parse leaves the caller's
 * settings untouched.
 */
#include "SerialSettings.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {

// The rates drivers know by name; anything else is almost always a typing error.
constexpr std::array<int, 30> kStandardRates = {
    50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,
    2400,   4800,   9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,
    576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

bool ParseDataBits(char c, int& bits) {
    if (c < '5' || c > '8') {
        return false;
    }
    // The digit characters are consecutive, so '7' - '0' gives 7.
    bits = c - '0';
    return true;
}

bool ParseParity(char c, Parity& parity) {
    // toupper takes only values an unsigned char can hold (or EOF), and a GBK byte may be negative
    // as a plain char, hence the cast. Lower case passes too: "8n1" parses like "8N1".
    switch (std::toupper(static_cast<unsigned char>(c))) {
        case 'N':
            parity = Parity::None;
            return true;
        case 'O':
            parity = Parity::Odd;
            return true;
        case 'E':
            parity = Parity::Even;
            return true;
        case 'M':
            parity = Parity::Mark;
            return true;
        case 'S':
            parity = Parity::Space;
            return true;
        default:
            return false;
    }
}

bool ParseStopBits(char c, StopBits& stop) {
    if (c == '1') {
        stop = StopBits::One;
        return true;
    }
    if (c == '2') {
        stop = StopBits::Two;
        return true;
    }
    return false;
}

char ParityLetter(Parity parity) {
    switch (parity) {
        case Parity::None:
            return 'N';
        case Parity::Odd:
            return 'O';
        case Parity::Even:
            return 'E';
        case Parity::Mark:
            return 'M';
        case Parity::Space:
            return 'S';
    }
    // Reached only by a value outside the enumeration.
    return '?';
}

Text Quoted(const Text& format) {
    return "format \"" + format + "\": ";
}

}  // namespace

bool IsStandardBaudRate(int baud) {
    return std::find(kStandardRates.begin(), kStandardRates.end(), baud) != kStandardRates.end();
}

bool ParseSerialSettings(int baud, const Text& format, bool lowLatency, SerialSettings& out,
                         Text& error) {
    if (!IsStandardBaudRate(baud)) {
        error = "baud rate " + std::to_string(baud) +
                " is not a standard rate (50 to 4000000, e.g. 9600 or 115200)";
        return false;
    }
    // The size counts bytes. Exactly three makes the indexes 0 to 2 below valid, and a format such
    // as "8N1.5", five bytes long, ends here.
    if (format.size() != 3) {
        error = Quoted(format) + "must be data bits, parity and stop bits, e.g. 8N1";
        return false;
    }
    SerialSettings parsed;
    parsed.baud = baud;
    parsed.lowLatency = lowLatency;
    if (!ParseDataBits(format[0], parsed.dataBits)) {
        error = Quoted(format) + "data bits must be 5, 6, 7 or 8";
        return false;
    }
    if (!ParseParity(format[1], parsed.parity)) {
        error = Quoted(format) + "parity must be N, E, O, M or S";
        return false;
    }
    if (!ParseStopBits(format[2], parsed.stopBits)) {
        error = Quoted(format) + "stop bits must be 1 or 2";
        return false;
    }
    out = parsed;
    error.clear();
    return true;
}

Text FormatSerialSettings(const SerialSettings& settings) {
    Text text = std::to_string(settings.baud) + " ";
    // Appends one digit: '0' + 7 is the character '7'. This holds for counts from 0 to 9, and the
    // parser lets through 5 to 8.
    text += static_cast<char>('0' + settings.dataBits);
    text += ParityLetter(settings.parity);
    text += settings.stopBits == StopBits::Two ? '2' : '1';
    if (settings.lowLatency) {
        text += " low-latency";
    }
    return text;
}
