// The demo's summary: what the runner said of each command at exit and what the simulators
// counted per RTU, set against what the scenario expects.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DemoScenario.h"

namespace qvr::runner {

// One command's outcome as the runner's outcome event tells it.
struct ReportedOutcome {
    int id = 0;
    int rtu = 0;
    std::string channel;
    std::string outcome;
    int attempts = 0;
    int failed = 0;
    std::optional<long long> dueToAnswerSecs;
};

// An outcome event line of a control-socket watch ({"event":"outcome",...}); none for any
// other line.
std::optional<ReportedOutcome> OutcomeOfEvent(const std::string& jsonLine);

// The acknowledgement count of one "SUMMARY rtu=ID ... acks=N ..." line of the simulator.
struct RtuAcks {
    int rtu = 0;
    int acks = 0;
};
std::optional<RtuAcks> ParseSimSummaryLine(const std::string& line);

struct DemoObservations {
    std::map<int, ReportedOutcome> outcomes;  // by command id
    std::map<int, int> acks;                  // by RTU id
};

// One line per difference between the scenario and what happened; empty when all is as
// expected.
std::vector<std::string> CompareWithScenario(const DemoScenario& scenario,
                                             const DemoObservations& seen);

// The two tables: per command and per RTU, each row marked ok or with what was expected
// (with colour: ok green, a difference red).
std::string FormatSummary(const DemoScenario& scenario, const DemoObservations& seen,
                          bool colour = false);

}  // namespace qvr::runner
