// The host's care of one channel's commands, run on the channel's own thread between two
// steps: commands enter the pending list when their time comes, answered and unanswered
// sent commands leave it, failed commands are given up after their last allowed attempt,
// and the RTU's busy flag is cleared once none of its sent commands is left.
//
// Everything that changes the pending list happens here, under m_csCommand, never inside a
// send pass: between steps on the channel's thread, and when the control socket adds or
// cancels a command (on its own thread, taking the same lock). The failed-command sink
// (called inside a pass), the answer notice (called inside the receive step) and the host's
// destruction of a command only record. Each command in the list has its CommandLife, which
// owns its moves from queued to settled.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "channels/ChannelStatus.h"
#include "channels/CommandLife.h"
#include "config/RunnerConfig.h"
#include "host/AcqThread.h"
#include "host/HostSeams.h"
#include "ledger/CommandLedger.h"

namespace qvr::runner {

class ChannelCommands : public IFailedCommandSink {
public:
    ChannelCommands(CQVRAcqThread& channel, CommandLedger& ledger, ChannelStatus& status,
                    int replyTimeoutSecs);

    // Before the channel runs: a command that enters the pending list at dueAt, with the
    // attempts an earlier run made already.
    void Schedule(const CommandConfig& command, int ledgerId, DateTime dueAt,
                  int attemptsSoFar = 0);
    // Any thread, while the channel runs: the command enters the pending list now. The caller
    // wakes the channel.
    void EnterNow(const CommandConfig& command, int ledgerId, DateTime now);

    enum class CancelResult { Cancelled, AlreadySent, NotHere };
    // Any thread: a command still waiting for its time, or pending and not sent, leaves for
    // good with the outcome "cancelled".
    CancelResult Cancel(int ledgerId, DateTime now);

    // The RTUs this channel serves, whose states the status shows; before the channel runs.
    void ServeRtus(std::vector<int> rtuIds);
    struct RtuView {
        int id = 0;
        bool awake = false;
        bool dialling = false;
        bool busy = false;
        DateTime lastContact;
    };
    // The RTU states as the channel's thread last saw them between two steps (the states are
    // the channel's own, written without a lock; this copy is safe to read from any thread).
    std::vector<RtuView> RtuViews() const;

    // Before the channel runs: the text address the RTU answers to in direct mode. A direct-
    // mode reply of an RTU with a known text address settles only a command whose frame
    // carried that address; without one, any sent command of the RTU.
    void KnowTextAddress(int rtuId, const Text& phone);
    // Before the channel runs: a command interrupted at the last stop, its frame written at
    // sentAt, whose reply may still come until sentAt + the reply timeout. A reply of its RTU
    // in that time is taken as its own, as it is the oldest, and settles no newer command.
    void OweReply(int ledgerId, const CommandConfig& command, DateTime sentAt);

    struct AnswerMatch {
        int ledgerId = 0;   // the command the reply answers; 0: none it could be
        bool late = false;  // one interrupted at the last stop, whose outcome stays
    };
    // The RTU answered (during a receive step, on the channel's thread): the sent command whose
    // frame address the reply's matches (in dial mode the RTU's own, in direct mode its text
    // address when known), the oldest first, is the one answered; it is settled between the
    // steps. A reply that matches none settles nothing and is counted.
    AnswerMatch NoteAnswer(int rtuId, DateTime now = DateTime::Now());
    // A call that this channel dialled ended (or is being ended) at `at`; any thread. Its line
    // hears no RTU any more, so at the next between-steps the last contact of every RTU it
    // serves is moved back far enough that the channel counts none of them as connected, and
    // dials again for the next command.
    void NoteCallEnded(DateTime at);

    // How far before the end of a call its RTUs' last contact is put: one second more than
    // the 40 seconds for which the channel counts a contact as a connection.
    static constexpr int kContactBeforeCallEndSecs = 41;
    // Inside a send pass: only counts the failure.
    void SwitchCommand(CQVRAcqThread& channel, CQVRCommand* command) override;
    // On the channel's thread, just before bytes go to its port: the commands whose frame they
    // are are recorded as being sent (the next step tells what became of them). False when a
    // mark could not be kept: the bytes must not go out, and the commands are held, pending,
    // until the ledger writes again.
    bool BeforeWrite(const std::uint8_t* data, std::size_t length);

    // The between-steps work, with the current time.
    void BetweenSteps(DateTime now);

    // After the channel stopped: every command left is settled and freed: one sent (or taken
    // to go out) and not settled as interrupted, the others as still pending. With a ledger
    // file (keepForNextStart), one not sent stays pending in the file for the next start,
    // except the configuration's (it opens them anew).
    void Drain(DateTime now, bool keepForNextStart = false);

    // The care that serves an RTU after a reload, null when none does.
    using Successor = std::function<ChannelCommands*(int rtu)>;
    struct HandOverCount {
        int moved = 0;
        int cancelled = 0;
        int interrupted = 0;
    };
    // After the channel stopped for a reload, instead of Drain: the answers of its last step
    // settle their commands; a command written to the line (or taken to go out) ends as
    // interrupted, and the successor of its RTU is owed its reply; one not sent moves to that
    // successor as it stands (ledger entry, attempts and due time unchanged), or, with no
    // successor, ends as cancelled: its RTU or channel was removed from the configuration.
    // The successors' channels do not run yet.
    HandOverCount HandOver(const Successor& successor, DateTime now);
    // The moments at which a scheduled command enters the pending list (for the main loop's
    // wake-ups).
    std::vector<DateTime> ScheduledTimes() const;

private:
    struct Scheduled {
        CommandConfig config;
        int ledgerId;
        DateTime dueAt;
        int attemptsSoFar;
        std::shared_ptr<CommandLife> life;
    };

    void MoveContactsBackAfterCallEnd();
    // The commands the host destroyed in the last step (an empty prepared payload) are
    // settled as removed empty.
    void SettleLeftList(DateTime now);
    void SettleAnswers(DateTime now, std::set<int>& settledRtus);
    // Each command's life learns from the host's command what the last step made of it.
    void LearnAfterStep();
    void RemoveUnanswered(DateTime now, std::set<int>& settledRtus);
    void RemoveGivenUp(DateTime now);
    void EnterDueCommands(DateTime now);
    void ClearBusyWhereNothingSent(const std::set<int>& rtus);
    void CopyRtuStates();
    CQVRCommand* MakeCommand(const CommandConfig& command, std::shared_ptr<CommandLife> life,
                             DateTime now, int attemptsSoFar = 0);
    // The commands whose frame was held for want of its mark get back what the refused write
    // took (attempts, due time); once the ledger writes again they are pending as before.
    void ReturnHeld();
    // How a command left at a stop ends.
    void SettleAtStop(CommandLife& life, bool sent, int sendCount, DateTime now,
                      bool keepForNextStart);
    // Takes the command at index out of the list, settles it (logging the outcome unless it
    // had one already) and destroys it.
    void Remove(int index, CommandOutcome outcome, DateTime now);
    int IdOf(const CQVRCommand* command) const;
    // The life of a command of the list; null for one the runner did not make.
    static CommandLife* LifeOf(const CQVRCommand* command);
    // Settles a command at a reload, with its runner line once the ledger kept it.
    void SettleRemoved(CommandLife* life, CommandOutcome outcome, int sendCount, DateTime now);
    // Whether a command of the list may be on the line (its life decides; the host's state
    // for one the runner did not make).
    static bool MayBeOnTheLine(const CQVRCommand& command);
    // Before the channel runs: a pending command of another channel's, as it stands.
    void Adopt(CQVRCommand* command);

    CQVRAcqThread& m_channel;
    CommandLedger& m_ledger;
    ChannelStatus& m_status;
    int m_replyTimeoutSecs;
    std::vector<Scheduled> m_scheduled;  // in time order of entry; under m_csCommand
    struct Owed {
        int ledgerId;
        int rtu;
        Text phone;
        DateTime until;
    };
    bool AnswersTo(int rtu, const Text& phone) const;
    void ForgetOwedUntil(DateTime now);

    std::vector<int> m_answers;           // commands answered in the last step; channel thread only
    std::map<int, Text> m_textAddresses;  // set before the channel runs
    std::vector<Owed> m_owed;             // in the order they were sent; channel thread only
    std::mutex m_callEndMutex;
    std::optional<DateTime> m_callEndedAt;  // the latest end not yet applied
    std::uint64_t m_sendSeq = 0;            // the last place in the order of sending given
    // By ledger id: the lives of the commands in the pending list, and of those the host
    // destroyed since the last step; under m_csCommand.
    std::map<int, std::shared_ptr<CommandLife>> m_lives;
    std::vector<int> m_rtus;  // set before the channel runs
    mutable std::mutex m_viewMutex;
    std::vector<RtuView> m_rtuViews;
};

}  // namespace qvr::runner
