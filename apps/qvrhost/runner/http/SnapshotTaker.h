// Makes the site's snapshot from the running host: the channels' counters (atomics), their
// RTUs' states (the copies their cares keep), the ledger's open commands. Called by the main
// loop; each lock it takes is held for a copy only.
#pragma once

#include <cstdint>
#include <vector>

#include "config/RunnerConfig.h"
#include "control/CommandService.h"
#include "http/SiteSnapshot.h"
#include "ledger/CommandLedger.h"

namespace qvr::runner::http {

class SnapshotTaker {
public:
    SnapshotTaker(const RunnerConfig& config, std::vector<ControlledChannel> channels,
                  const CommandLedger& ledger, std::string version);

    SiteSnapshot Take();
    // A reload changed the channels: the next snapshot shows these (by config's order), and the
    // ledger's write errors counted so far stay.
    void ChangeChannels(const RunnerConfig& config, std::vector<ControlledChannel> channels);

private:
    const CommandLedger& m_ledger;
    std::vector<ControlledChannel> m_channels;
    std::vector<int> m_sleepSecs;  // per channel, from its parameter string
    std::string m_version;
    int m_silenceSecs;
    bool m_wasWritable = true;
    std::uint64_t m_writeErrors = 0;
};

}  // namespace qvr::runner::http
