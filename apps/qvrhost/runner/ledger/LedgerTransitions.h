// Where the ledger's transitions go besides its own memory: a store that keeps them (on disk,
// say) sees each one, in order, as it happens. The ledger calls it with its own lock held, so
// the calls for one command never cross; it must not call back into the ledger. Opened,
// Sending and Settled are the exceptions: they are called without the lock, so that a store
// may commit several at once and nobody waits on the ledger for the disk, and must be safe
// from several threads. They cannot cross another call for the same command either: nobody
// knows a command before Opened returned, its "sending" mark is made by the one channel that
// then writes its frame, and once its outcome is set in the ledger no other transition of it
// is made.
//
// A command the store cannot record is not taken (the submitter is told why); a "sending"
// mark it cannot record holds the frame back. A settlement it cannot write yet it keeps and
// writes later: the outcome is told only once it is written. Other transitions report
// nothing back; the store keeps its own account of what it could not write.
#pragma once

#include <string>
#include <vector>

#include "host/DateTime.h"

namespace qvr::runner {

struct LedgerEntry;
struct CommandConfig;

class ILedgerTransitions {
public:
    virtual ~ILedgerTransitions() = default;
    // A new command (entry.id is the ledger's), with what it is to send. False with a
    // one-line reason: the command is not taken.
    virtual bool Opened(const LedgerEntry& entry, const CommandConfig& command,
                        std::string& error) = 0;
    // It entered its channel's pending list: pending.
    virtual void Queued(int id, DateTime at) = 0;
    // Its frame is about to be written (attempts: with this one). Recorded before the bytes
    // leave, so that a runner that dies in between does not send it again after a restart.
    // False: the mark is not kept, and the frame must not be written.
    virtual bool Sending(int /*id*/, int /*attempts*/) { return true; }
    // A frame taken for it was another command's: it is pending, as it was.
    virtual void NotSent(int /*id*/) {}
    // It went out on the line: sent, with the attempts so far.
    virtual void Sent(int id, DateTime at, int attempts) = 0;
    // An attempt failed; failures so far.
    virtual void Failed(int id, int failures) = 0;
    // Its one outcome (cancelled included); entry holds the final figures. False: not written
    // yet; the store writes it later and then names it in TakeWrittenSettlements.
    virtual bool Settled(const LedgerEntry& entry) = 0;
    // The ids of settlements refused by Settled that have been written since last asked.
    virtual std::vector<int> TakeWrittenSettlements() { return {}; }
    // Writes again what it could not write before (once a second, say).
    virtual void RetryWrites() {}
    // Whether the store writes now (no outage since its last write).
    virtual bool Writable() { return true; }
    // A command the ledger does not hold in memory (one of an earlier run); false when the
    // store has none with that id either.
    virtual bool Lookup(int /*id*/, LedgerEntry& /*out*/) { return false; }
    // The command's outcome reached the broker.
    virtual void Delivered(int /*id*/) {}
    // The settled commands whose outcome has not reached the broker (of this run and of
    // earlier ones), oldest first.
    virtual std::vector<LedgerEntry> Undelivered() { return {}; }
    // The id of the first command the store took with that ref after `since`; 0 when none.
    virtual int LookupRef(const std::string& /*ref*/, DateTime /*since*/) { return 0; }
};

}  // namespace qvr::runner
