#include "settings/ChannelSettings.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kSleepKey = "SLEEP:";
constexpr std::string_view kActiveKey = "ACTIVE:";
constexpr std::string_view kCmdKey = "CMD:";
constexpr std::string_view kDialPortKey = "DIALPORT:";
constexpr std::string_view kDialTypeKey = "DIALTYPE:";
constexpr std::string_view kPstn = "PSTN";
// "PSTN" counts only when it lies wholly within this many characters after "DIALTYPE:".
constexpr std::size_t kDialTypeWindow = 7;
constexpr std::int32_t kPstnDialType = 0;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Upper-cases a to z only; bytes of GBK characters (the high half) are left as they are.
std::string ToUpperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// Reads a decimal integer from pos on: blanks skipped, one optional sign, then digits up to the
// first non-digit. No digit gives 0; a value beyond the 32-bit range gives the nearest limit.
std::int32_t ReadNumber(const std::string& text, std::size_t pos) {
    while (pos < text.size() && IsBlank(text[pos])) {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // Accumulated as a magnitude no larger than the limit on that side, so it never overflows.
    const std::int64_t limit = negative ? -std::int64_t{std::numeric_limits<std::int32_t>::min()}
                                        : std::numeric_limits<std::int32_t>::max();
    std::int64_t magnitude = 0;
    for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
        magnitude = magnitude * 10 + (text[pos] - '0');
        if (magnitude > limit) {
            magnitude = limit;
        }
    }
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

// Sets value to the number after the first occurrence of key; leaves it when key is absent.
void ReadKey(const std::string& text, std::string_view key, std::int32_t& value) {
    const std::size_t at = text.find(key);
    if (at != std::string::npos) {
        value = ReadNumber(text, at + key.size());
    }
}

void ReadTimings(const std::string& param, ChannelSettings& settings) {
    const std::string upper = ToUpperAscii(param);
    ReadKey(upper, kSleepKey, settings.nSleepSecs);
    ReadKey(upper, kActiveKey, settings.nActiveSecs);
    ReadKey(upper, kCmdKey, settings.nCmdSecs);
}

void ReadDialPort(const std::string& dialSet, ChannelSettings& settings) {
    const std::size_t at = dialSet.find(kDialPortKey);
    if (at == std::string::npos) {
        return;
    }
    const std::int32_t port = ReadNumber(dialSet, at + kDialPortKey.size());
    settings.nDialPort = port == 0 ? 1 : port;
    settings.bDialMode = 1;
}

void ReadDialType(const std::string& dialSet, ChannelSettings& settings) {
    const std::size_t at = dialSet.find(kDialTypeKey);
    if (at == std::string::npos) {
        return;
    }
    const std::string window = dialSet.substr(at + kDialTypeKey.size(), kDialTypeWindow);
    if (window.find(kPstn) != std::string::npos) {
        settings.nDialType = kPstnDialType;
    }
}

}  // namespace

ChannelSettings ParseChannelSettings(const ChannelSettings& start, const std::string& param,
                                     const std::string& dialSet) {
    ChannelSettings settings = start;
    ReadTimings(param, settings);
    if (dialSet.empty()) {
        return settings;
    }
    ReadDialPort(dialSet, settings);
    ReadDialType(dialSet, settings);
    return settings;
}
