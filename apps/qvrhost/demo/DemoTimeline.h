// Each command's road through the demo, at a glance: when it was due, when the channel woke
// its RTU and how long the ACTIVE wait was, when the frame went out and when the reply came
// (and was acknowledged); for dial mode when the channel dialled, the connection wait and
// the frame. Built from the events of the runner's control-socket watch, whose times are
// whole seconds.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DemoScenario.h"
#include "host/DateTime.h"

namespace qvr::runner {

class DemoTimeline {
public:
    // One event line of the watch; lines it does not know are passed over.
    void Take(const std::string& jsonLine);

    // When a dial starts the fixed connection wait: what to tell the person watching, once
    // per dial. Empty for any other event.
    static std::string DialWaitNotice(const std::string& jsonLine);

    // One block per command of the scenario, times from the first event seen.
    std::string Format(const DemoScenario& scenario, bool colour) const;

private:
    struct Command {
        std::optional<DateTime> due, frame, answered;
        std::string outcome;
    };
    std::optional<long long> Since(const std::optional<DateTime>& t) const;

    std::optional<DateTime> m_start;
    std::map<int, Command> m_commands;                                               // by id
    std::map<std::string, std::vector<DateTime>> m_wakeups;                          // by channel
    std::map<std::string, std::vector<std::pair<DateTime, std::string>>> m_dials;    // texts sent
    std::map<std::string, std::vector<std::pair<DateTime, std::string>>> m_results;  // CONNECT..
};

// text in the ANSI colour code given ("32" green, "31" red, "33" yellow, "1" bold), or text
// alone without colour.
std::string Coloured(const std::string& text, const char* code, bool colour);

}  // namespace qvr::runner
