// The runner's side of one command's life, from the moment it enters its channel's pending
// list until it has its outcome, and every move between: queued -> sending -> sent ->
// settled. It is the one place that decides whether the command is on the line, from what
// it is told:
// - just before bytes go to the port, the frame they are was matched to this command
//   (the host's contract passes a write only its bytes): sending, once the ledger kept it;
// - after the step, what the host's command shows: sent when its state says so, pending
//   again when its attempts did not move (the frame was another's) or its write failed;
// - the host destroyed the command (an empty prepared payload): that is only recorded,
//   and the channel's care settles it after the step, on the channel's thread, as
//   "removed empty".
// Every move is written to the ledger before it is told; the ledger tells outcomes once kept.
//
// A life is shared by the host's command (LedgerCommand) and its channel's care; its moves
// are made under the channel's m_csCommand, the lock the host's passes hold too.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/Result.h"
#include "host/Command.h"
#include "host/DateTime.h"
#include "ledger/CommandLedger.h"

namespace qvr::runner {

class CommandLife {
public:
    enum class Stage {
        Queued,   // in the pending list, not on the line
        Sending,  // its frame was taken to go out in this step: it may be on the line
        Sent,     // seen sent after a step: it waits for its answer
        Settled,  // it has its outcome (or is kept in the ledger file for the next start)
    };
    // What a step made of the command, as LearnAfterStep found it.
    enum class Learned {
        Nothing,  // as it was
        Sent,     // it went out in this step
        NotSent,  // its frame was taken for it, but the frame was another's
        Failed,   // its frame was taken for it, and the write failed (counted as failed)
    };

    CommandLife(CommandLedger& ledger, int id) : m_ledger(ledger), m_id(id) {}
    CommandLife(const CommandLife&) = delete;
    CommandLife& operator=(const CommandLife&) = delete;

    int Id() const { return m_id; }
    Stage GetStage() const { return m_stage; }

    // It enters its channel's pending list at `at`.
    void Queue(DateTime at);
    // Just before its frame is written, with the host's command as the pass has it: the
    // ledger keeps "sending" (with this attempt) first. A failure: the mark is not kept, and
    // the frame must not go out.
    Result<> MarkSending(const CQVRCommand& command);
    // Another command of the same frame could not be marked, so the frame does not go out:
    // this one is pending as before.
    void TakeBackSending();
    // Its frame is held back for want of its mark: what the pass does to the command for the
    // refused write (attempts, due and last-send times) is given back after the step.
    void Hold(const CQVRCommand& command);
    bool IsHeld() const { return m_held.has_value(); }
    // After the step: what the host's command shows says whether it went out; one newly sent
    // takes sentOrder as its place in the order of sending.
    Learned LearnAfterStep(const CQVRCommand& command, std::uint64_t sentOrder);
    // After the step, for one held: the command gets back what the refused write took; once
    // the ledger writes again (ledgerWrites) it is pending and due as before, and held no more.
    void ReturnHeld(CQVRCommand& command, bool ledgerWrites);
    // Whether the command may be on the line: sent, or its frame taken to go out in this step
    // (whatever the pass then made of the write).
    bool MayBeOnTheLine(const CQVRCommand& command) const;
    // Its place in the order of sending; 0 before it is seen sent.
    std::uint64_t SentOrder() const { return m_sentOrder; }

    // The host destroyed the command: recorded only; the care settles it after the step.
    void LeftList(int sendCount);
    bool HasLeftList() const { return m_left.load(std::memory_order_acquire); }
    // Settles one the host destroyed, as removed empty; false when it was settled already.
    bool SettleLeft(DateTime at);

    // Its one outcome; false when it had one already (then nothing changes).
    bool Settle(CommandOutcome outcome, DateTime at, int sendCount,
                OutcomeLine line = OutcomeLine::None);
    // At a stop with a ledger file: not sent, it stays pending in the file for the next start.
    void KeepForNextStart(DateTime at);

private:
    struct Held {
        int sendCount;
        DateTime due;
        DateTime lastSend;
    };

    CommandLedger& m_ledger;
    const int m_id;
    Stage m_stage = Stage::Queued;
    int m_attemptsBeforeMark = 0;  // while sending: the attempts before its frame was taken
    std::uint64_t m_sentOrder = 0;
    std::optional<Held> m_held;
    std::atomic<bool> m_left{false};
    int m_sendCountAtLeaving = 0;  // written before m_left
};

// The command type the host puts into a channel's pending list: the host's fields, and the
// runner's life of the command beside them. Destroying it only tells the life it left.
class LedgerCommand : public CQVRCommand {
public:
    explicit LedgerCommand(std::shared_ptr<CommandLife> life) : m_life(std::move(life)) {}
    ~LedgerCommand() override;
    LedgerCommand(const LedgerCommand&) = delete;
    LedgerCommand& operator=(const LedgerCommand&) = delete;

    int LedgerId() const { return m_life->Id(); }
    CommandLife& Life() const { return *m_life; }
    const std::shared_ptr<CommandLife>& SharedLife() const { return m_life; }

private:
    std::shared_ptr<CommandLife> m_life;
};

}  // namespace qvr::runner
