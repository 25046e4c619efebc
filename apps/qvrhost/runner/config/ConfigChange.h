// What a reread configuration changes against the running one: which channels start, stop or
// start again, which RTUs and ports come and go, and which sections only the next start
// applies. Pure: two configurations in, names out.
#pragma once

#include <string>
#include <vector>

#include "config/RunnerConfig.h"
#include "host/Text.h"

namespace qvr::runner {

struct ConfigChange {
    // Channels by name (GBK, as configured): added and restarted in the new file's order,
    // removed in the running one's.
    std::vector<Text> addedChannels;
    std::vector<Text> removedChannels;
    // Its own table, its port, [host] or the RTUs it serves (which ones, or how they are
    // defined) differ: it stops and starts again with the new settings.
    std::vector<Text> restartedChannels;
    // RTUs and ports by id and number, ascending.
    std::vector<int> addedRtus;
    std::vector<int> removedRtus;
    std::vector<int> changedRtus;  // address, call settings or text address differ
    std::vector<int> addedPorts;
    std::vector<int> removedPorts;
    std::vector<int> changedPorts;
    // The sections that differ and that a running host cannot take: "[control]", "[ledger]",
    // "[mqtt]", in that order.
    std::vector<std::string> nextStartSections;

    // Whether any channel starts, stops or restarts.
    bool TouchesChannels() const;
    bool Empty() const;
};

// The [[command]] tables are not compared: they are entered at the start only.
ConfigChange CompareConfigs(const RunnerConfig& running, const RunnerConfig& next);

// "added channel b, RTU 9; removed channel a; restarted channel c" and the like, names in
// UTF-8; "no change" when nothing differs. The sections only the next start applies follow.
std::string DescribeConfigChange(const ConfigChange& change);

}  // namespace qvr::runner
