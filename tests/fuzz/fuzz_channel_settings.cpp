// The parse of the channel's two parameter strings against a second, deliberately plain
// reading of the same rules.
//
// Input: the parameter string, a 0x00 byte, the dial settings (without a 0x00 byte the whole
// input is the parameter string and the dial settings are empty). Each input is parsed from
// two starting points: the factory's values, and one with dial mode already on and unusual
// values, which shows that an absent key leaves its value and dial mode never goes off.
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "settings/ChannelSettings.h"

namespace {

constexpr std::size_t kNotFound = std::string::npos;

// The first position at which key stands in text, by trying every position in turn.
std::size_t FirstAt(const std::string& text, const char* key) {
    const std::size_t n = std::strlen(key);
    for (std::size_t at = 0; at + n <= text.size(); ++at) {
        if (text.compare(at, n, key) == 0) {
            return at;
        }
    }
    return kNotFound;
}

// The number after the key as the C library reads a decimal integer, clamped to 32 bits.
std::int32_t NumberFrom(const std::string& text, std::size_t from) {
    const std::string tail = text.substr(from);  // stops at an embedded 0x00, as the rule does
    errno = 0;
    const long long value = std::strtoll(tail.c_str(), nullptr, 10);
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value < std::numeric_limits<std::int32_t>::min()) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(value);
}

void ReadPlainKey(const std::string& text, const char* key, std::int32_t& value) {
    const std::size_t at = FirstAt(text, key);
    if (at != kNotFound) {
        value = NumberFrom(text, at + std::strlen(key));
    }
}

// "PSTN" wholly inside the 7 characters after the key: it may begin 0 to 3 characters in.
bool PstnInWindow(const std::string& text, std::size_t afterKey) {
    for (std::size_t gap = 0; gap <= 3; ++gap) {
        const std::size_t at = afterKey + gap;
        if (at + 4 <= text.size() && text.compare(at, 4, "PSTN") == 0) {
            return true;
        }
    }
    return false;
}

ChannelSettings ParsePlain(ChannelSettings s, const std::string& param,
                           const std::string& dialSet) {
    std::string upper = param;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));  // "C" locale: a-z
    }
    ReadPlainKey(upper, "SLEEP:", s.nSleepSecs);
    ReadPlainKey(upper, "ACTIVE:", s.nActiveSecs);
    ReadPlainKey(upper, "CMD:", s.nCmdSecs);
    if (dialSet.empty()) {
        return s;
    }
    const std::size_t port = FirstAt(dialSet, "DIALPORT:");
    if (port != kNotFound) {
        s.nDialPort = NumberFrom(dialSet, port + 9);
        if (s.nDialPort == 0) {
            s.nDialPort = 1;
        }
        s.bDialMode = 1;
    }
    const std::size_t type = FirstAt(dialSet, "DIALTYPE:");
    if (type != kNotFound && PstnInWindow(dialSet, type + 9)) {
        s.nDialType = 0;
    }
    return s;
}

void Report(const char* field, std::int32_t got, std::int32_t want) {
    std::fprintf(stderr, "channel settings differ in %s: parse gives %d, the rules %d\n", field,
                 static_cast<int>(got), static_cast<int>(want));
}

void Compare(const ChannelSettings& got, const ChannelSettings& want) {
    bool same = true;
    const struct {
        const char* field;
        std::int32_t got;
        std::int32_t want;
    } fields[] = {
        {"sleep", got.nSleepSecs, want.nSleepSecs},   {"active", got.nActiveSecs, want.nActiveSecs},
        {"cmd", got.nCmdSecs, want.nCmdSecs},         {"dial port", got.nDialPort, want.nDialPort},
        {"dial type", got.nDialType, want.nDialType}, {"dial mode", got.bDialMode, want.bDialMode},
    };
    for (const auto& f : fields) {
        if (f.got != f.want) {
            Report(f.field, f.got, f.want);
            same = false;
        }
    }
    if (!same) {
        std::abort();
    }
}

ChannelSettings UnusualStart() {
    ChannelSettings s;
    s.nSleepSecs = -7;
    s.nActiveSecs = 123456;
    s.nCmdSecs = 0;
    s.nDialPort = 42;
    s.nDialType = 9;
    s.bDialMode = 1;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string param = input.substr(0, split);
    const std::string dialSet = split == kNotFound ? std::string() : input.substr(split + 1);
    for (const ChannelSettings& start : {ChannelSettings{}, UnusualStart()}) {
        Compare(ParseChannelSettings(start, param, dialSet), ParsePlain(start, param, dialSet));
    }
    return 0;
}
