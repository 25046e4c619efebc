// The ledger at the start: the file the configuration names opened for the runner (or the
// ledger kept in memory only), what an earlier run left taken back, and the configuration's
// commands opened anew. Each step is told on the runner's lines as it is taken.
//
// A command the ledger takes back goes into a channel, which the ledger does not hold: what
// is to go where is handed back by channel index, and the caller puts it there.
#pragma once

#include <memory>
#include <vector>

#include "config/CommandConfig.h"
#include "config/RunnerConfig.h"
#include "core/Result.h"
#include "host/DateTime.h"
#include "ledger/CommandLedger.h"
#include "ledger/DurableTransitions.h"
#include "ledger/LedgerDatabase.h"
#include "ledger/LedgerUpkeep.h"

namespace qvr::runner {

// A command for a channel's schedule: it enters the channel's pending list at dueAt.
struct ScheduledCommand {
    int channel = 0;  // index in the configuration's channels
    int id = 0;       // the ledger's
    CommandConfig command;
    DateTime dueAt;
    int attempts = 0;  // writes an earlier run made of it
};

// A command an earlier run wrote to the line and did not settle: until the reply timeout has
// passed since its frame, a reply of its RTU is taken as its own, not as a newer command's.
struct OwedReply {
    int channel = 0;
    int id = 0;
    CommandConfig command;
    DateTime frameAt;
};

struct RecoveredCommands {
    std::vector<OwedReply> owed;
    std::vector<ScheduledCommand> scheduled;  // the pending ones, in id order
};

// The ledger's file of the configuration (stateDirectory: systemd's $STATE_DIRECTORY, may be
// null) opened for the runner, and the ledger told how many settled commands it keeps in
// memory. Null without a file (told: nothing survives a restart). A failure is told as
// --check words it; retryable: it is a fault of the disk, and a later start may succeed.
Result<std::unique_ptr<LedgerDatabase>> OpenLedgerFile(const RunnerConfig& config,
                                                       const char* stateDirectory,
                                                       CommandLedger& ledger, bool& retryable);

// What an earlier run left in the file, taken back at `now`: the commands written to the line
// and not settled are settled as interrupted (never sent again); the pending ones go back to
// their channels, except the configuration's own (opened anew at every start) and those of
// an RTU no longer configured, which are settled as still pending. From here a failed write
// is told as an outage; upkeep (made here) prunes what is older than [ledger] keep_days. A
// failure of the disk is told, and the runner does not start.
Result<RecoveredCommands> RecoverLedger(const RunnerConfig& config, DateTime now,
                                        LedgerDatabase& store, DurableTransitions& stored,
                                        CommandLedger& ledger,
                                        std::unique_ptr<LedgerUpkeep>& upkeep);

// The configuration's commands opened in the ledger, each due `after` seconds from start; one
// the ledger refuses is told and left out.
std::vector<ScheduledCommand> OpenConfiguredCommands(const RunnerConfig& config, DateTime start,
                                                     CommandLedger& ledger);

}  // namespace qvr::runner
