// The running host as its live users see it: the one submission path for commands from the
// control socket (and any other door: a broker bridge calls the same Submit), cancellation,
// a command's standing and the status of channels and RTUs.
//
// Submit checks a command the way the configuration checks a [[command]] (the fields are
// checked by whoever read them; here: the RTU and the protocol exist), opens its ledger entry
// and puts it into its channel's pending list at once, under m_csCommand, then wakes the
// channel. Every method is safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "channels/ChannelCommands.h"
#include "channels/ChannelStatus.h"
#include "config/RunnerConfig.h"
#include "control/RequestThreads.h"
#include "core/Result.h"
#include "host/AcqThread.h"
#include "host/ModemRelay.h"
#include "ledger/CommandLedger.h"

namespace qvr::runner {

struct ControlledChannel {
    CQVRAcqThread* thread = nullptr;
    ChannelCommands* care = nullptr;
    const ChannelStatus* status = nullptr;
    int port = 0;
    std::string device;  // UTF-8
};

// A command taken; when refused, one line "key: what is wrong".
struct Submitted {
    int id = 0;
    bool repeated = false;  // the ref named a command taken before: id is that one's
};
using SubmitResult = Result<Submitted>;

class CommandService {
public:
    // How many of the control's requests may wait for the ledger's disk at once.
    static constexpr std::size_t kRequestThreads = 4;

    using ProtocolKnown = std::function<bool(const Text&)>;

    // Everything pointed to outlives the control; relay may be null.
    CommandService(const RunnerConfig& config, std::vector<ControlledChannel> channels,
                   CommandLedger& ledger, const ModemRelay* relay, ProtocolKnown protocolKnown);

    // source: who asks, for the ledger and the log ("control socket (uid 1000, gid 1000,
    // pid 42)"). ref: the submitter's own reference; a ref taken in the last kRefWindowSecs
    // gives that command's id again, and nothing new enters a pending list.
    SubmitResult Submit(const CommandConfig& command, const std::string& source,
                        const std::string& ref = std::string());
    // Why not, when the command was not cancelled.
    Result<> Cancel(int id, const std::string& source);
    // The command's entry; when there is no command with that id, or it left memory, one line
    // that says which.
    Result<LedgerEntry> Find(int id) const;
    // {"channels":[...],"rtus":[...],"pending":[...]}.
    nlohmann::ordered_json Status() const;

    // From now on every Submit is refused: the runner is stopping.
    void StopAccepting();

    // A reload: while the lock returned is held, every request (submit, cancel, status) waits,
    // so none reaches a channel that is stopping or sees one half made. With it held,
    // ChangeChannels puts in the new channels and the RTUs they serve (by config's order).
    std::unique_lock<std::shared_mutex> HoldRequests();
    void ChangeChannels(const RunnerConfig& config, std::vector<ControlledChannel> channels);

    // Whether a send or a cancel waits for the ledger's disk (a ledger file): the control loop
    // then hands it to RunBeside rather than waiting for it.
    bool WaitsForDisk() const { return m_ledger.Durable(); }
    // Carries out job on one of the service's request threads; the jobs posted before the
    // service ends are all carried out.
    void RunBeside(std::function<void()> job) { m_beside.Post(std::move(job)); }

private:
    int ChannelIndexOf(int rtu) const;

    // The set of channels and RTUs: read under a shared lock by every request, changed under
    // the exclusive one by a reload. Taken before m_mutex.
    mutable std::shared_mutex m_setMutex;
    RtuChannels m_rtuChannels;
    std::vector<ControlledChannel> m_channels;
    CommandLedger& m_ledger;
    const ModemRelay* m_relay;
    ProtocolKnown m_protocolKnown;
    // A submission takes a turn under the lock, records its command without it (so that
    // several share one commit of the ledger's file) and enters its channel in its turn.
    std::mutex m_mutex;
    std::condition_variable m_turns;
    bool m_accepting = true;
    std::uint64_t m_nextTurn = 0;        // the turn the next submission takes
    std::uint64_t m_entered = 0;         // the turns done: every one before it entered or refused
    std::set<std::string> m_refsTaking;  // the refs of submissions under way
    // Last: its threads end, done with their jobs, before anything above goes.
    RequestThreads m_beside{kRequestThreads, "control intake"};
};

// The answer for a settled command of this run that left memory.
std::string NoLongerKept(int id);

// A ledger entry as the control socket shows it: id, rtu, channel, source, state, attempts,
// failures, outcome (when settled), due, sent, settled (times or null).
nlohmann::ordered_json EntryJson(const LedgerEntry& entry);

}  // namespace qvr::runner
