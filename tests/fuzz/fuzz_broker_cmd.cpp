// The reading of a broker's cmd message under any payload.
//
// The input is the payload. Read as it came and as a retained message, it either gives a
// command (no error, its RTU the command's, its ref one that may stand in a topic) or a
// refusal with one error on one line; a refusal's ref is at most kMaxRefBytes bytes, and the
// refusal message built from it is one JSON object that names it. A payload that is not
// well-formed UTF-8 is refused as such unless it is refused before (too long); a well-formed
// one never is. A retained payload is always refused, naming the same ref and RTU as the
// reading of it as it came. Crashes, hangs and leaks are found by the fuzzer and the
// sanitizers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "broker/BrokerCommand.h"
#include "broker/BrokerPayloads.h"
#include "config/BrokerNames.h"

namespace {

using qvr::runner::BrokerCmdReading;

void Require(bool ok, const char* what, const BrokerCmdReading& r) {
    if (!ok) {
        std::fprintf(stderr, "cmd reading: %s\nerror was: [%s]\nref was: [%s], rtu %d\n", what,
                     r.error.c_str(), r.ref.c_str(), r.rtu);
        std::abort();
    }
}

bool StartsWith(const std::string& text, const char* head) {
    return text.rfind(head, 0) == 0;
}

// The refusal of a payload that is not UTF-8, whole: a refusal that names a key of the
// payload starts with that key, which may read "not UTF-8" too.
bool IsUtf8Refusal(const std::string& error) {
    const std::string head = "not UTF-8: byte ";
    const std::string tail = " is not part of a well-formed character (text fields are UTF-8)";
    if (!StartsWith(error, head.c_str()) || error.size() <= head.size() + tail.size()) {
        return false;
    }
    const std::string digits = error.substr(head.size(), error.size() - head.size() - tail.size());
    return error.compare(error.size() - tail.size(), tail.size(), tail) == 0 &&
           digits.find_first_not_of("0123456789") == std::string::npos;
}

void CheckRefusal(const BrokerCmdReading& r) {
    Require(!r.error.empty(), "refused without an error", r);
    Require(r.error.find('\n') == std::string::npos && r.error.find('\r') == std::string::npos,
            "the error is more than one line", r);
    Require(r.ref.size() <= qvr::runner::kMaxRefBytes, "the ref read back is too long", r);
    Require(r.rtu >= 0, "a negative RTU read back", r);
    const auto j = nlohmann::json::parse(qvr::runner::RejectedPayload("run", r.ref, r.rtu, r.error),
                                         nullptr, false);
    Require(j.is_object(), "the refusal is not one JSON object", r);
    Require(r.ref.empty() ? j.at("ref").is_null() : j.at("ref").is_string(),
            "the refusal does not carry the ref", r);
    Require(r.rtu == 0 ? j.at("rtu").is_null() : j.at("rtu") == r.rtu,
            "the refusal does not carry the RTU", r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string payload(reinterpret_cast<const char*>(data), size);
    const bool wellFormed = qvr::runner::InvalidUtf8At(payload) == std::string::npos;

    const BrokerCmdReading r = qvr::runner::ReadBrokerCmd(payload, false);
    if (r.ok) {
        Require(r.error.empty(), "a command came with an error", r);
        Require(wellFormed, "a command of a payload that is not UTF-8", r);
        Require(size <= qvr::runner::kMaxCmdBytes, "a command of a payload too long", r);
        Require(r.rtu == r.command.rtu, "the RTU read back is not the command's", r);
        Require(r.ref.empty() || qvr::runner::CheckRef(r.ref).ok(),
                "a command with a ref unfit for a topic", r);
    } else {
        CheckRefusal(r);
        const bool notUtf8 = IsUtf8Refusal(r.error);
        Require(notUtf8 != wellFormed || size > qvr::runner::kMaxCmdBytes,
                "UTF-8 is refused or let through wrongly", r);
    }

    const BrokerCmdReading retained = qvr::runner::ReadBrokerCmd(payload, true);
    Require(!retained.ok, "a retained cmd was taken", retained);
    CheckRefusal(retained);
    Require(StartsWith(retained.error, "a retained cmd is not taken"),
            "a retained cmd refused for another reason", retained);
    Require(retained.ref == r.ref, "the retained refusal names another ref", retained);
    Require(retained.rtu == (r.rtu >= 1 ? r.rtu : 0), "the retained refusal names another RTU",
            retained);
    return 0;
}
