// The simulator's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apps/qvr-rtu-sim/SimulatedRtu.h"

namespace qvr::sim {

struct SimOptions {
    std::string linkPath;   // where the RTUs' line is published
    std::string modemPath;  // where the dial modem is published; empty: no modem
    std::vector<RtuConfig> rtus;
    std::optional<double> durationSecs;
    std::optional<double> replugSecs;  // when the line(s) are pulled and put back
    double unpluggedSecs = 0.0;        // how long they stay away
    double guardSecs = 1.0;            // guard time around "+++"
    double dialDelaySecs = 0.0;        // from ATD to its result code
    bool help = false;
    bool version = false;
};

// Reads argv[1..]. On a mistake returns false with error naming the argument and what is
// wrong with it.
bool ParseSimOptions(const std::vector<std::string>& args, SimOptions& options, std::string& error);

// One --rtu value: ID:ADDRESS:PHONE[:OPTIONS].
bool ParseRtuValue(const std::string& text, RtuConfig& config, std::string& error);

// The text of --help.
std::string SimUsage();
// The text of --version: "qvr-rtu-sim 1.0.0".
std::string SimVersion();

}  // namespace qvr::sim
