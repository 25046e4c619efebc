// One request line of the control socket, and one cmd message of the broker, under any bytes.
//
// The input is the line without its newline. Either the request is read, with no error, or it
// is refused with one reason on one line, short whatever the line held (values it quotes are
// cut), which the error answer carries as one line of JSON. A read send's ref is one the
// broker's rules admit. Crashes, hangs and leaks are found by the fuzzer and the sanitizers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "config/BrokerNames.h"
#include "control/ControlAnswer.h"
#include "control/ControlRequest.h"

namespace {

// The longest reason: a field name and a quoted value, each cut to 64 bytes and escaped (four
// bytes a control byte at most), around the fixed words.
constexpr std::size_t kLongestReason = 2 * 4 * (64 + 3) + 160;

void Require(bool ok, const char* what, const std::string& line, const std::string& error) {
    if (!ok) {
        std::fprintf(stderr, "control request: %s\nerror was: [%s]\nline size %zu\n", what,
                     error.c_str(), line.size());
        std::abort();
    }
}

bool OneLine(const std::string& text) {
    return text.find('\n') == std::string::npos && text.find('\r') == std::string::npos;
}

void CheckRefusal(const std::string& line, const std::string& error) {
    Require(!error.empty(), "refused without a reason", line, error);
    Require(OneLine(error), "the reason is more than one line", line, error);
    Require(error.size() <= kLongestReason, "the reason echoes too much", line, error);
    const std::string answer = qvr::runner::ControlErrorLine(error);
    Require(OneLine(answer), "the error answer is more than one line", line, error);
    const nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
    Require(j.is_object() && j.value("ok", true) == false && j.at("error").is_string(),
            "the error answer is not {\"ok\":false,\"error\":...}", line, error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);

    const qvr::runner::Result<qvr::runner::ControlRequest> request =
        qvr::runner::ParseControlRequest(line);
    std::string error = request.error();
    if (request) {
        Require(error.empty(), "a request was read with an error", line, error);
        if (request->type == qvr::runner::RequestType::Send && !request->ref.empty()) {
            Require(qvr::runner::CheckRef(request->ref).ok(), "an unfit ref was taken", line,
                    error);
        }
    } else {
        CheckRefusal(line, error);
    }

    std::string ref = "left over";
    const qvr::runner::Result<qvr::runner::CommandConfig> command =
        qvr::runner::ParseBrokerCommand(line, ref);
    error = command.error();
    if (command) {
        Require(error.empty(), "a cmd was read with an error", line, error);
        Require(ref.empty() || qvr::runner::CheckRef(ref).ok(), "an unfit ref was taken", line,
                error);
    } else {
        CheckRefusal(line, error);
    }
    return 0;
}
