/*
 * Opens the ledger's file, takes back the commands an earlier run left in it, and opens the
 * configuration's own commands. The three steps share the CommandLedger in memory: the first sets
 * how much it keeps, the second gives it its first free id and the restored entries, and the third
 * gets its ids from it. Recovery therefore has to come before the configured commands are opened,
 * and it needs the database the first step returned.
 */
#include "ledger/LedgerRecovery.h"

#include <string>

#include "core/RunnerMessage.h"
#include "core/TextCodec.h"

namespace qvr::runner {

namespace {

// The channel's name as its status and the ledger's lines give it.
std::string ChannelName(const RunnerConfig& config, int index) {
    return GbkToUtf8(config.channels[static_cast<std::size_t>(index)].name);
}

}  // namespace

Result<std::unique_ptr<LedgerDatabase>> OpenLedgerFile(const RunnerConfig& config,
                                                       const char* stateDirectory,
                                                       CommandLedger& ledger, bool& retryable) {
    // Set before the path is looked at, so that the limit also holds for a ledger kept in memory
    // only.
    ledger.SetKeptInMemory(static_cast<std::size_t>(config.ledger.keepInMemory));
    const std::string path = LedgerPath(config, stateDirectory);
    if (path.empty()) {
        RunnerMessage(
            "ledger: in memory only (no [ledger] path, no STATE_DIRECTORY): nothing of it "
            "survives a restart");
        // This is a success that holds a null pointer, so a caller has to test the pointer as well
        // as the result before it recovers anything.
        return std::unique_ptr<LedgerDatabase>();
    }
    retryable = false;
    Result<std::unique_ptr<LedgerDatabase>> opened =
        LedgerDatabase::Open(path, nullptr, &retryable);
    if (!opened) {
        // The words of --check, on one stamped line.
        RunnerMessage(opened.error() +
                          (retryable ? " (a fault of the disk: the start may succeed later)" : ""),
                      LogPriority::Error);
    }
    return opened;
}

Result<RecoveredCommands> RecoverLedger(const RunnerConfig& config, DateTime now,
                                        LedgerDatabase& store, DurableTransitions& stored,
                                        CommandLedger& ledger,
                                        std::unique_ptr<LedgerUpkeep>& upkeep) {
    StoreRecovery found;
    const StoreResult r = store.Recover(now, found);
    if (!r.ok()) {
        RunnerMessage(r.error + " (a fault of the disk: the start may succeed later)",
                      LogPriority::Error);
        return Failure{r.error};
    }
    // From here an outage is the running runner's, told as it begins and ends.
    store.SetOutageReport([](const std::string& line) { RunnerMessage(line); });
    upkeep = std::make_unique<LedgerUpkeep>(ledger, store, config.ledger.keepDays);
    upkeep->Prune(now);
    // NextId is one past the higher of the file's highest id and the id mark's: with 41 in the
    // file and 45 in the mark, the ledger starts at 46.
    ledger.SetFirstId(static_cast<int>(store.NextId()));
    RecoveredCommands out;
    const RtuChannels rtuChannels(config);
    for (const StoredCommand& c : found.interrupted) {
        const LedgerEntry e = EntryOfStored(c);
        // Recover has already filled in the state, outcome and time of these commands, so they
        // enter the ledger as settled and are not put on the schedule.
        ledger.Restore(e);
        RunnerMessage("at start: " + DescribeOutcome(e) +
                      " (it was written to the line, or about to be, before the runner stopped; "
                      "it is not sent again)");
        // A frame marked as being sent has no time of its own yet; it went out after its last
        // write and after it was due.
        const DateTime frameAt = c.dueAt < c.sentAt ? c.sentAt : c.dueAt;
        const int index = rtuChannels.Of(c.rtu);
        // With sentAt at second 100, dueAt at 130 and a reply timeout of 20 seconds, frameAt is
        // 130 and the reply is owed while now is before 150. An index below zero means that no
        // channel has the RTU, so there is no line to expect a reply on.
        if (index >= 0 && now < frameAt + TimeSpan(config.host.replyTimeout)) {
            out.owed.push_back({index, static_cast<int>(c.id), CommandOfStored(c), frameAt});
        }
    }
    for (const StoredCommand& c : found.pending) {
        const int index = rtuChannels.Of(c.rtu);
        if (c.origin == kConfigurationSource || index < 0) {
            // The configuration opens its commands anew at every start; an RTU no longer
            // configured has nowhere to go.
            store.Settle(c.id, OutcomeName(CommandOutcome::StillPending), now, c.attempts,
                         c.failures);
            RunnerMessage("at start: command " + std::to_string(c.id) + " (RTU " +
                          std::to_string(c.rtu) + "): still pending, not taken again (" +
                          (index < 0 ? "its RTU is no longer configured"
                                     : "the configuration's commands are opened anew") +
                          ")");
            continue;
        }
        LedgerEntry e = EntryOfStored(c);
        // The channel comes from the present configuration, not from the stored row: a command
        // whose RTU has moved to another channel goes to the new one, and its entry says so.
        // ChannelName uses the index unchecked, which the test above makes possible.
        e.channel = ChannelName(config, index);
        ledger.Restore(e);
        stored.Resume(c);
        // The stored due time and attempts go along unchanged: a command due at second 500 and
        // tried twice comes back due at 500 with 2 attempts, even when now is later.
        out.scheduled.push_back({index, e.id, CommandOfStored(c), c.dueAt, c.attempts});
    }
    // The first number leaves out the pending commands settled in the loop: of 5 read, 2 of them
    // the configuration's, 3 are told as taken back.
    RunnerMessage("ledger " + store.Path() + ": " + std::to_string(out.scheduled.size()) +
                  " pending command(s) taken back, " + std::to_string(found.interrupted.size()) +
                  " interrupted");
    return out;
}

std::vector<ScheduledCommand> OpenConfiguredCommands(const RunnerConfig& config, DateTime start,
                                                     CommandLedger& ledger) {
    std::vector<ScheduledCommand> out;
    const RtuChannels rtuChannels(config);
    for (const CommandConfig& cmd : config.commands) {
        const int index = rtuChannels.Of(cmd.rtu);
        std::string error;
        const int id = ledger.Open(cmd, ChannelName(config, index), kConfigurationSource, &error);
        // An id of 0 is the ledger's refusal. Only this command is skipped, so positions in the
        // returned list need not match those in config.commands.
        if (id == 0) {
            RunnerMessage("command of " + config.file + " line " + std::to_string(cmd.line) +
                          " not taken: " + error);
            continue;
        }
        out.push_back({index, id, cmd, start + TimeSpan(cmd.after), 0});
    }
    return out;
}

}  // namespace qvr::runner
