#include "broker/BrokerCommand.h"

#include <climits>
#include <nlohmann/json.hpp>

#include "config/BrokerNames.h"
#include "control/ControlRequest.h"

namespace qvr::runner {

namespace {

using json = nlohmann::json;

// Longest payload that is still looked into for a ref and an RTU when it is refused as too
// long; past this it is not parsed at all.
constexpr std::size_t kMaxReadBackBytes = 1024 * 1024;

// The length of the well-formed character at text[at], 0 when there is none.
std::size_t CharacterLength(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong form
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong form
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - at < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char c = byte(at + i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (c < lo || c > hi) {
            return 0;
        }
    }
    return length;
}

// The text with every byte that is not part of a well-formed character replaced by U+FFFD.
std::string Mended(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = CharacterLength(text, at);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++at;
            continue;
        }
        out.append(text, at, n);
        at += n;
    }
    return out;
}

// The ref and the RTU of a payload that is refused, as far as they can be read.
void ReadBack(const std::string& payload, BrokerCmdReading& r) {
    if (payload.size() > kMaxReadBackBytes) {
        return;
    }
    const json j = json::parse(
        InvalidUtf8At(payload) == std::string::npos ? payload : Mended(payload), nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return;
    }
    if (r.ref.empty()) {
        const auto ref = j.find("ref");
        if (ref != j.end() && ref->is_string() && !ref->get_ref<const std::string&>().empty() &&
            ref->get_ref<const std::string&>().size() <= kMaxRefBytes) {
            r.ref = ref->get<std::string>();
        }
    }
    if (r.rtu == 0) {
        const auto rtu = j.find("rtu");
        if (rtu != j.end() && rtu->is_number_integer() && !rtu->is_number_float()) {
            const auto value = rtu->get<std::int64_t>();
            if (value >= 1 && value <= INT_MAX) {
                r.rtu = static_cast<int>(value);
            }
        }
    }
}

BrokerCmdReading Refused(const std::string& payload, std::string error) {
    BrokerCmdReading r;
    r.error = std::move(error);
    ReadBack(payload, r);
    return r;
}

}  // namespace

std::size_t InvalidUtf8At(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = CharacterLength(text, at);
        if (n == 0) {
            return at;
        }
        at += n;
    }
    return std::string::npos;
}

BrokerCmdReading ReadBrokerCmd(const std::string& payload, bool retained) {
    if (retained) {
        // The broker hands a retained message to every new connection: it would be taken
        // again after each reconnect.
        return Refused(payload,
                       "a retained cmd is not taken (it would come again at every connection)");
    }
    if (payload.size() > kMaxCmdBytes) {
        return Refused(payload, "message too long: " + std::to_string(payload.size()) +
                                    " bytes, at most " + std::to_string(kMaxCmdBytes));
    }
    if (const std::size_t bad = InvalidUtf8At(payload); bad != std::string::npos) {
        return Refused(payload, "not UTF-8: byte " + std::to_string(bad) +
                                    " is not part of a well-formed character (text fields are "
                                    "UTF-8)");
    }
    BrokerCmdReading r;
    Result<CommandConfig> parsed = ParseBrokerCommand(payload, r.ref);
    r.ok = parsed.ok();
    if (r.ok) {
        r.command = std::move(parsed).value();
        r.rtu = r.command.rtu;
        return r;
    }
    r.error = parsed.error();
    ReadBack(payload, r);
    return r;
}

}  // namespace qvr::runner
