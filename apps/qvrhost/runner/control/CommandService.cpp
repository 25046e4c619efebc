#include "control/CommandService.h"

#include <exception>

#include "core/TextCodec.h"
#include "logs/LogWriter.h"
#include "protocols/LinkProtocol.h"

namespace qvr::runner {

namespace {

using json = nlohmann::ordered_json;

json TimeOrNull(bool present, DateTime at) {
    return present ? json(at.Format()) : json(nullptr);
}

json ChannelJson(const ControlledChannel& c, const ModemRelay* relay) {
    const ChannelStatus& s = *c.status;
    json j;
    j["name"] = s.name;
    j["port"] = c.port;
    j["device"] = c.device;
    j["port_state"] = PortStateName(s);
    j["mode"] = s.dialPort >= 0 ? "dial" : "direct";
    j["dial_port"] = s.dialPort >= 0 ? json(s.dialPort) : json(nullptr);
    j["bytes_in"] = s.bytesIn.load();
    j["bytes_out"] = s.bytesOut.load();
    j["frames_in"] = s.framesIn.load();
    j["frames_out"] = s.framesOut.load();
    const protocols::LinkRejects rejects =
        s.channel ? protocols::LinkRejectsOf(*s.channel) : protocols::LinkRejects{};
    j["rejected_no_head"] = rejects.noHead;
    j["rejected_broken"] = rejects.brokenFrame;
    j["wakeups"] = s.wakeups.load();
    ModemRelay::Counters relayCounts;
    if (relay && s.dialPort >= 0) {
        relayCounts = relay->CountersOf(s.dialPort);
    }
    j["dial_texts"] = relayCounts.dialTexts;
    j["result_codes"] = relayCounts.resultCodes;
    j["sent"] = s.sent.load();
    j["failed"] = s.failed.load();
    j["given_up"] = s.givenUp.load();
    j["unmatched_replies"] = s.unmatchedReplies.load();
    j["outages"] = s.outages.load();
    const std::int64_t last = s.lastOutage.load();
    j["last_outage"] = last < 0 ? json(nullptr) : json(DateTime::FromSeconds(last).Format());
    return j;
}

json RtuJson(const ChannelCommands::RtuView& v, const std::string& channel) {
    json j;
    j["id"] = v.id;
    j["channel"] = channel;
    j["last_contact"] = TimeOrNull(v.lastContact != DateTime(), v.lastContact);
    j["awake"] = v.awake;
    j["busy"] = v.busy;
    j["dialling"] = v.dialling;
    return j;
}

}  // namespace

std::string NoLongerKept(int id) {
    return "id: command " + std::to_string(id) +
           " was settled and is no longer kept (only the newest settled commands are kept in "
           "memory; a ledger file keeps them for keep_days)";
}

json EntryJson(const LedgerEntry& e) {
    json j;
    j["id"] = e.id;
    j["ref"] = e.ref.empty() ? json(nullptr) : json(e.ref);
    j["rtu"] = e.rtu;
    j["channel"] = e.channel;
    j["source"] = e.source;
    j["state"] = StateName(e.state);
    j["attempts"] = e.sendCount;
    j["failures"] = e.failures;
    if (e.outcome != CommandOutcome::Open) {
        j["outcome"] = OutcomeName(e.outcome);
    }
    j["due"] = TimeOrNull(e.queued, e.queuedAt);
    j["sent"] = TimeOrNull(e.everSent, e.sentAt);
    j["settled"] = TimeOrNull(e.outcome != CommandOutcome::Open, e.settledAt);
    return j;
}

CommandService::CommandService(const RunnerConfig& config, std::vector<ControlledChannel> channels,
                               CommandLedger& ledger, const ModemRelay* relay,
                               ProtocolKnown protocolKnown)
    : m_rtuChannels(config),
      m_channels(std::move(channels)),
      m_ledger(ledger),
      m_relay(relay),
      m_protocolKnown(std::move(protocolKnown)) {}

int CommandService::ChannelIndexOf(int rtu) const {
    const int index = m_rtuChannels.Of(rtu);
    return index >= 0 && index < static_cast<int>(m_channels.size()) ? index : -1;
}

SubmitResult CommandService::Submit(const CommandConfig& command, const std::string& source,
                                    const std::string& ref) {
    std::shared_lock<std::shared_mutex> set(m_setMutex);
    const int index = ChannelIndexOf(command.rtu);
    if (index < 0) {
        return Failure{"rtu: no [[rtu]] with id " + std::to_string(command.rtu)};
    }
    if (m_protocolKnown && !m_protocolKnown(command.protocol)) {
        // Quoted as far as a protocol name goes, never a whole line's worth.
        constexpr std::size_t kQuoted = 64;
        std::string name = GbkToUtf8(command.protocol);
        if (name.size() > kQuoted) {
            name = name.substr(0, kQuoted) + "...";
        }
        return Failure{"protocol: unknown protocol \"" + EscapeControlBytes(name) + "\""};
    }
    const ControlledChannel& c = m_channels[static_cast<std::size_t>(index)];
    constexpr char kStopping[] = "the runner is stopping; no more commands are taken";
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_accepting) {
        return Failure{kStopping};
    }
    if (!ref.empty()) {
        // One submission of a ref at a time: a ref delivered twice at once is taken once.
        m_turns.wait(lock, [&] { return !m_accepting || m_refsTaking.count(ref) == 0; });
        if (!m_accepting) {
            return Failure{kStopping};
        }
        m_refsTaking.insert(ref);
    }
    const std::uint64_t turn = m_nextTurn++;
    lock.unlock();

    // Without the lock: the submissions that arrive while the ledger's file commits go into
    // its next transaction together. Each is in the file before Open returns its id.
    int first = 0;
    int id = 0;
    std::string refused;
    try {
        first = m_ledger.FindRecentRef(ref, DateTime::Now());
        id = first != 0 ? 0 : m_ledger.Open(command, c.status->name, source, &refused, ref);
    } catch (const std::exception& e) {
        // Its turn is still taken and given up below, so that the others do not wait for it.
        refused = e.what();
    }

    lock.lock();
    // They enter their channels in the order they came, and a stop waits for all of them.
    m_turns.wait(lock, [&] { return m_entered == turn; });
    SubmitResult r = Failure{"the command cannot be recorded: " + refused};
    if (first != 0) {
        RunnerMessage("ref " + EscapeControlBytes(ref) + " from " + source + " is command " +
                      std::to_string(first) + ", taken already");
        r = Submitted{first, true};
    } else if (id != 0) {
        RunnerMessage("command " + std::to_string(id) + " (RTU " + std::to_string(command.rtu) +
                      ", channel " + c.status->name + ") submitted by " + source +
                      (ref.empty() ? std::string() : ", ref " + EscapeControlBytes(ref)));
        c.care->EnterNow(command, id, DateTime::Now());
        r = Submitted{id, false};
    }
    ++m_entered;
    if (!ref.empty()) {
        m_refsTaking.erase(ref);
    }
    lock.unlock();
    m_turns.notify_all();
    if (id != 0) {
        c.thread->Wake();
    }
    return r;
}

Result<> CommandService::Cancel(int id, const std::string& source) {
    std::shared_lock<std::shared_mutex> set(m_setMutex);
    const Result<LedgerEntry> found = Find(id);
    if (!found) {
        return Failure{found.error()};
    }
    const LedgerEntry& e = found.value();
    const int index = ChannelIndexOf(e.rtu);
    // A cancel the ledger file cannot keep is not one to answer "cancelled": after a stop the
    // file would still hold the command as pending, and it would be sent. While the file takes
    // no writes the command stays where it is, and the client is told to ask again.
    if (e.outcome == CommandOutcome::Open && !m_ledger.Writable()) {
        return Failure{"command " + std::to_string(id) +
                       " is not cancelled: the ledger file cannot be written now, so a cancel "
                       "could not be kept; it stays as it was; ask again once the file writes"};
    }
    ChannelCommands::CancelResult result = ChannelCommands::CancelResult::NotHere;
    if (index >= 0) {
        result = m_channels[static_cast<std::size_t>(index)].care->Cancel(id, DateTime::Now());
    }
    switch (result) {
        case ChannelCommands::CancelResult::Cancelled:
            if (m_ledger.OutcomeUnwritten(id)) {
                // The file failed at this very write: the command is off its channel for this
                // run, but the cancel is kept only once the file takes it.
                return Failure{"command " + std::to_string(id) +
                               " is taken off its channel, but the ledger file could not keep "
                               "the cancel; it is kept and told once the file writes, and lost "
                               "if the runner stops first"};
            }
            RunnerMessage("command " + std::to_string(id) + " cancelled by " + source);
            return {};
        case ChannelCommands::CancelResult::AlreadySent:
            return Failure{"command " + std::to_string(id) +
                           " was sent and waits for its answer; it cannot be cancelled"};
        case ChannelCommands::CancelResult::NotHere:
            break;
    }
    const LedgerEntry now = m_ledger.Get(id);
    return Failure{"command " + std::to_string(id) + " has its outcome already (" +
                   OutcomeName(now.outcome) + ")"};
}

Result<LedgerEntry> CommandService::Find(int id) const {
    LedgerEntry entry;
    switch (m_ledger.Lookup(id, entry)) {
        case LedgerLookup::Found:
            return entry;
        case LedgerLookup::NoLongerKept:
            return Failure{NoLongerKept(id)};
        case LedgerLookup::Unknown:
            break;
    }
    return Failure{"id: no command with id " + std::to_string(id)};
}

json CommandService::Status() const {
    std::shared_lock<std::shared_mutex> set(m_setMutex);
    json j;
    j["channels"] = json::array();
    j["rtus"] = json::array();
    for (const ControlledChannel& c : m_channels) {
        j["channels"].push_back(ChannelJson(c, m_relay));
        for (const ChannelCommands::RtuView& v : c.care->RtuViews()) {
            j["rtus"].push_back(RtuJson(v, c.status->name));
        }
    }
    j["pending"] = json::array();
    for (const LedgerEntry& e : m_ledger.OpenEntries()) {
        j["pending"].push_back(EntryJson(e));
    }
    return j;
}

void CommandService::StopAccepting() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_accepting = false;
    // The submissions already under way finish (each enters its channel or is refused)
    // before the channels stop; those waiting for their ref are refused.
    lock.unlock();
    m_turns.notify_all();
    lock.lock();
    m_turns.wait(lock, [&] { return m_entered == m_nextTurn; });
}

std::unique_lock<std::shared_mutex> CommandService::HoldRequests() {
    return std::unique_lock<std::shared_mutex>(m_setMutex);
}

void CommandService::ChangeChannels(const RunnerConfig& config,
                                    std::vector<ControlledChannel> channels) {
    m_rtuChannels = RtuChannels(config);
    m_channels = std::move(channels);
}

}  // namespace qvr::runner
