// qvrctl's command line.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qvr::ctl {

enum class Verb { None, Send, Status, Command, Cancel, Watch };

struct CtlOptions {
    std::string socket;  // empty: DefaultSocketPaths
    Verb verb = Verb::None;
    bool help = false;
    bool version = false;
    bool json = false;  // status, command, watch: the runner's lines as they come

    // send: the command's fields, as the request carries them.
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    bool wait = false;
    std::optional<double> timeoutSecs;  // with --wait; none: no limit

    int id = 0;                       // command, cancel
    std::vector<std::string> events;  // watch; empty: all kinds
};

// argv[1..]. False with an error that names the argument.
bool ParseCtlOptions(const std::vector<std::string>& args, CtlOptions& out, std::string& error);

// The request line a send, status, command, cancel or watch makes (send: without --wait's
// part). Pure.
std::string RequestLine(const CtlOptions& options);

std::string CtlUsage();
// "qvrctl 1.0.0".
std::string CtlVersion();

}  // namespace qvr::ctl
