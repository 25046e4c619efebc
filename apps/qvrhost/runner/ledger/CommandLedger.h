// The host's ledger of the commands it takes, from the configuration and from the control
// socket alike: every command, keyed by an id, goes waiting -> pending -> sent (attempts) and
// ends with exactly one outcome. The ledger never holds a pointer to a command: each command's
// moves come to it by id, from the command's life in its channel (channels/CommandLife.h).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "events/EventBus.h"
#include "host/DateTime.h"
#include "host/Text.h"
#include "ledger/LedgerTransitions.h"

namespace qvr::runner {

struct CommandConfig;

enum class CommandOutcome {
    Open,          // not settled yet: waiting for its time, or in the pending list
    Answered,      // its RTU answered after it was sent
    Unanswered,    // sent, and no answer within the reply time-out
    GivenUp,       // failed as often as it may
    RemovedEmpty,  // destroyed by the channel (its prepared payload came back empty)
    StillPending,  // the runner stopped while it was still waiting or pending
    Cancelled,     // taken back before it was sent
    Interrupted,   // written to the line, and the runner stopped before it was settled
};

const char* OutcomeName(CommandOutcome outcome);
// The outcome of that name; Open when none has it.
CommandOutcome OutcomeNamed(const std::string& name);

// The source of the configuration's commands: they are opened anew at every start.
constexpr char kConfigurationSource[] = "configuration";

// How long a submitter's ref names its command: the same ref again within this time is the
// same command, delivered twice.
constexpr int kRefWindowSecs = 600;

enum class CommandState {
    Waiting,  // its time has not come: not in the pending list yet
    Pending,  // in its channel's pending list, not sent
    Sent,     // written to the line, waiting for the answer
    Settled,  // has its outcome
};

const char* StateName(CommandState state);

struct LedgerEntry {
    int id = 0;
    int rtu = 0;
    std::string channel;  // UTF-8, for messages
    std::string source;   // who gave it: "configuration", "control socket (uid 1000 ...)"
    std::string ref;      // the submitter's own reference (a broker's cmd), may be empty
    int attemptsAllowed = 3;
    int failures = 0;
    CommandState state = CommandState::Waiting;
    bool queued = false;  // entered the pending list
    DateTime queuedAt;    // when it entered the pending list: it is due from then
    bool everSent = false;
    DateTime sentAt;  // its last attempt on the line
    CommandOutcome outcome = CommandOutcome::Open;
    DateTime settledAt;
    int sendCount = 0;  // attempts so far (as the command counted them)
    // Left pending in the ledger's file at a stop: it enters its channel at the next start.
    bool keptForNextStart = false;
};

// How many settled commands the ledger keeps in memory for look-ups unless told otherwise.
constexpr std::size_t kDefaultKeptInMemory = 10000;

// What a look-up by id found.
enum class LedgerLookup {
    Found,
    NoLongerKept,  // a settled command of this run that left memory (and is not in the store)
    Unknown,       // no command with that id
};

// Whether an outcome is also told as a runner line ("command 3 (RTU 7, ...): answered ...").
enum class OutcomeLine { None, Print };

// Thread-safe. Its lock is held only around its own records and the store's calls; events
// are published after it is let go. An outcome is told (event, line) only once the store kept
// it: one the store writes late is told when it is written.
//
// Its memory does not grow with the commands it has taken: the open commands are all held
// (in an index of their own, which is what status reads walk), the settled ones only up to a
// bound, newest kept; an older one is looked up in the store. The ref index is bounded the
// same way: a ref that left it is looked up in the store too.
class CommandLedger {
public:
    // bus: where outcomes are published (may be null). store: not owned, may be null.
    explicit CommandLedger(EventBus* bus = nullptr, ILedgerTransitions* store = nullptr)
        : m_bus(bus), m_store(store) {}
    // Before the first Open: where the transitions go (not owned, may be null).
    void SetTransitions(ILedgerTransitions* store);
    // Whether its transitions are kept beyond memory: an Open or a settling then waits for them.
    bool Durable() const { return m_store != nullptr; }
    // Before the first Open: where the ids begin (a store that keeps ids across runs).
    void SetFirstId(int firstId);
    // How many settled commands stay in memory (and refs in the ref index); at least one.
    void SetKeptInMemory(std::size_t kept);
    // Before the channels run: a command of an earlier run, as the store kept it, taken back
    // without telling the store (it has it already).
    void Restore(const LedgerEntry& entry);

    // The new command's id; 0 with error when the store refused it. ref: the submitter's own
    // reference, kept with the command and found again by FindRecentRef.
    int Open(const CommandConfig& command, const std::string& channel, const std::string& source,
             std::string* error = nullptr, const std::string& ref = std::string());
    // The id of the command taken with that ref less than kRefWindowSecs before now (in this
    // run, or in an earlier one the store kept); 0 when there is none.
    int FindRecentRef(const std::string& ref, DateTime now) const;
    void MarkQueued(int id, DateTime at);
    // The command's frame is about to be written: attempts counts this one. False when the
    // store could not keep the mark: the frame must not be written.
    bool MarkSending(int id, int attempts);
    // A frame taken for the command's was another's: it is pending as before.
    void MarkNotSent(int id);
    // The command was seen on the line (state sent) with that many attempts so far.
    void MarkSent(int id, DateTime at, int attempts);
    // Counts a failed attempt; returns how many there were so far.
    int RecordFailure(int id);
    // Sets the outcome if there is none yet; false when the command was settled already. The
    // outcome is told once the store kept it (now, or when a later write gets it in).
    bool Settle(int id, CommandOutcome outcome, DateTime at, int sendCount,
                OutcomeLine line = OutcomeLine::None);
    // Writes again what the store could not write before, and tells the outcomes it now kept.
    void RetryWrites();
    // Whether the store writes now (always, without one).
    bool Writable() const;
    // Whether the command's outcome waits for the store to write it (and is not told yet).
    bool OutcomeUnwritten(int id) const;
    // At a stop: a command not yet sent stays pending in the store for the next start; here it
    // ends as still pending, and no outcome is published or stored.
    void KeepForNextStart(int id, DateTime at);

    // The command's outcome reached the broker: a restart does not offer it again.
    void MarkDelivered(int id);
    // Outcomes not yet delivered to the broker, oldest first, those of earlier runs included;
    // empty without a ledger file (nothing is kept for a broker across a restart then).
    std::vector<LedgerEntry> UndeliveredOutcomes() const;

    // An entry with id 0 when there is none with that id (here or, for one that left memory
    // or is of an earlier run, in the store).
    LedgerEntry Get(int id) const;
    // The command with that id into out; or whether it left memory or never was.
    LedgerLookup Lookup(int id, LedgerEntry& out) const;
    // The commands held in memory, in id order: the open ones and the settled ones kept.
    std::vector<LedgerEntry> Entries() const;
    // The commands without an outcome yet, in id order: a copy of the open index only.
    std::vector<LedgerEntry> OpenEntries() const;
    // How many settled commands are held in memory now.
    std::size_t SettledInMemory() const;
    // How many refs the ref index holds now.
    std::size_t RefsInMemory() const;
    // How many commands got each outcome since the start, those that left memory included
    // (and the settled ones of an earlier run taken back at the start).
    std::map<CommandOutcome, std::size_t> OutcomeCounts() const;

private:
    struct Untold {
        LedgerEntry entry;
        OutcomeLine line;
    };
    LedgerEntry* Find(int id);
    const LedgerEntry* Find(int id) const;
    // Under the lock: the outcomes the store wrote late, out of m_untold.
    std::vector<Untold> TakeKeptLocked();
    void Tell(const std::vector<Untold>& told);
    using SettledNode = std::map<int, LedgerEntry>::node_type;
    // Under the lock: an open entry moves to the settled ones (its node moves, nothing is
    // allocated); the oldest kept leave past the bound. The first to leave goes into leaving
    // when given, so that the caller frees it once the lock is let go.
    void KeepSettledLocked(std::map<int, LedgerEntry>::iterator open,
                           SettledNode* leaving = nullptr);
    void TrimSettledLocked(SettledNode* leaving = nullptr);
    // Under the lock: a new ref; those out of the window or past the bound leave.
    void NoteRefLocked(const std::string& ref, int id, DateTime now);
    void TrimRefsLocked(DateTime now);

    EventBus* m_bus;
    ILedgerTransitions* m_store;
    mutable std::mutex m_mutex;
    int m_nextId = 1;
    int m_firstOfRun = 0;  // the first id this run gave; 0 before any
    std::size_t m_kept = kDefaultKeptInMemory;
    std::map<int, LedgerEntry> m_open;     // by id: the commands without an outcome
    std::map<int, LedgerEntry> m_settled;  // by id: the settled commands kept in memory
    std::deque<int> m_settledOrder;        // m_settled's ids, oldest settled first
    std::map<int, Untold> m_untold;        // settled, not kept by the store yet
    std::map<CommandOutcome, std::size_t> m_outcomeCounts;  // every outcome given, by outcome
    // The refs of this run, with their command and when it was taken; those out of the window
    // or past the bound leave as new ones come.
    struct RefTaken {
        int id;
        DateTime at;
    };
    struct RefNoted {
        DateTime at;
        int id;
        std::string ref;
    };
    std::map<std::string, RefTaken> m_refs;
    std::deque<RefNoted> m_refOrder;
};

// "command 3 (RTU 7, channel direct): answered, 1 attempt(s)".
std::string DescribeOutcome(const LedgerEntry& entry);

}  // namespace qvr::runner
