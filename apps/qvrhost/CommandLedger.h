// The host's ledger of the commands it queued: every command, keyed by an id, ends with
// exactly one outcome. The ledger never holds a pointer to a command; a command reports its
// own destruction by id, so a command the plug-in destroys is still accounted for.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "host/Command.h"
#include "host/DateTime.h"
#include "host/Text.h"

namespace qvr::runner {

enum class CommandOutcome {
    Open,          // not settled yet: waiting for its time, or in the pending list
    Answered,      // its RTU answered after it was sent
    Unanswered,    // sent, and no answer within the reply time-out
    GivenUp,       // failed as often as it may
    RemovedEmpty,  // destroyed by the channel (its prepared payload came back empty)
    StillPending,  // the runner stopped while it was still waiting or pending
};

const char* OutcomeName(CommandOutcome outcome);

struct LedgerEntry {
    int id = 0;
    int rtu = 0;
    std::string channel;  // UTF-8, for messages
    int attemptsAllowed = 3;
    int failures = 0;
    bool queued = false;  // entered the pending list
    DateTime queuedAt;
    CommandOutcome outcome = CommandOutcome::Open;
    DateTime settledAt;
    int sendCount = 0;  // attempts as the command counted them when it was settled
};

// Thread-safe; its lock is a leaf: nothing is called while it is held.
class CommandLedger {
public:
    int Open(int rtu, const std::string& channel, int attemptsAllowed);
    void MarkQueued(int id, DateTime at);
    // Counts a failed attempt; returns how many there were so far.
    int RecordFailure(int id);
    // Sets the outcome if there is none yet; false when the command was settled already.
    bool Settle(int id, CommandOutcome outcome, DateTime at, int sendCount);
    // The command is being destroyed: one that nobody settled was removed by the channel.
    void OnDestroyed(int id, int sendCount);

    LedgerEntry Get(int id) const;
    std::vector<LedgerEntry> Entries() const;

private:
    LedgerEntry* Find(int id);
    mutable std::mutex m_mutex;
    std::vector<LedgerEntry> m_entries;  // id = index + 1
};

// The command type the host puts into a channel's pending list.
class LedgerCommand : public CQVRCommand {
public:
    LedgerCommand(CommandLedger& ledger, int id) : m_ledger(ledger), m_id(id) {}
    ~LedgerCommand() override;
    LedgerCommand(const LedgerCommand&) = delete;
    LedgerCommand& operator=(const LedgerCommand&) = delete;

    int LedgerId() const { return m_id; }

private:
    CommandLedger& m_ledger;
    int m_id;
};

// "command 3 (RTU 7, channel direct): answered, 1 attempt(s)".
std::string DescribeOutcome(const LedgerEntry& entry);

}  // namespace qvr::runner
