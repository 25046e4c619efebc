#include "HostRunner.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "CheckReport.h"
#include "ConfigReload.h"
#include "broker/BrokerBridge.h"
#include "broker/BrokerSetup.h"
#include "channels/AnswerRouter.h"
#include "channels/ChannelCommands.h"
#include "channels/ChannelStatus.h"
#include "channels/CountingPort.h"
#include "channels/PortEventLog.h"
#include "channels/WakeSchedule.h"
#include "channels/WriteGatePort.h"
#include "config/ChannelStringCheck.h"
#include "config/ConfigChange.h"
#include "config/ConfigCrossChecks.h"
#include "config/ConfigFile.h"
#include "config/HostStoreFiller.h"
#include "config/PluginDirectories.h"
#include "config/RunnerConfig.h"
#include "control/CommandService.h"
#include "control/ControlPlace.h"
#include "control/ControlServer.h"
#include "control/ControlSettings.h"
#include "core/ConsoleWriter.h"
#include "core/FileOpening.h"
#include "core/RunnerMessage.h"
#include "core/RunnerSignalsBlocked.h"
#include "core/TextCodec.h"
#include "events/EventBus.h"
#include "host/AcqThread.h"
#include "host/AnswerNotice.h"
#include "host/ChannelInfo.h"
#include "host/HostClock.h"
#include "host/HostStore.h"
#include "host/ModemRelay.h"
#include "host/PluginLoader.h"
#include "host/PortWait.h"
#include "host/Protocol.h"
#include "host/SerialPortFactory.h"
#include "host/ThreadName.h"
#include "http/SiteOptions.h"
#include "http/SiteServer.h"
#include "http/SnapshotTaker.h"
#include "ledger/CommandLedger.h"
#include "ledger/DurableTransitions.h"
#include "ledger/ExitReport.h"
#include "ledger/LedgerDatabase.h"
#include "ledger/LedgerRecovery.h"
#include "ledger/LedgerUpkeep.h"
#include "logs/DialEventTap.h"
#include "logs/LogWriter.h"
#include "logs/RunnerLogFile.h"
#include "process/RunnerSignals.h"
#include "process/ServiceNotifier.h"
#include "process/StateDirectory.h"
#include "process/SystemService.h"
#include "protocols/LinkProtocol.h"

namespace qvr::runner {

namespace {

// The main loop's longest wait; also how late after its second a scheduled command may be
// woken for.
constexpr int kMainLoopWaitMs = 100;
// -v: events printed per turn of the main loop, and how many may wait for it (beyond that
// the line says how many were lost).
constexpr std::size_t kVerboseEventsPerTurn = 1000;
constexpr std::size_t kVerboseEventQueue = 8192;
constexpr int kExitStartFailed = 1;
constexpr int kExitBadConfig = 2;
// How long a stopping runner gives the broker bridge to hand on what waits.
constexpr std::chrono::milliseconds kBrokerFlush(2000);

// One running channel and what the host keeps beside it.
struct Channel {
    std::unique_ptr<ChannelStatus> status;
    CQVRAcqThread* object = nullptr;  // made by the plug-in's factory, deleted by us
    std::unique_ptr<ChannelCommands> care;
    std::thread thread;
};

// The channels as the answer router finds them.
std::vector<RoutedChannel> RoutedChannels(const std::vector<Channel>& channels) {
    std::vector<RoutedChannel> routed;
    routed.reserve(channels.size());
    for (const Channel& c : channels) {
        routed.push_back({c.object, c.status.get(), c.care.get()});
    }
    return routed;
}

class HostRunner {
public:
    explicit HostRunner(const RunSettings& settings)
        : m_settings(settings),
          // Quiet: the channel and RTU lines go to the --log-dir files only.
          m_log(settings.verbosity == Verbosity::Quiet ? nullptr : stdout, settings.logDir),
          m_dialEvents(m_bus, m_log),
          // On the host's monotonic clock, like the channels' line activity it compares.
          m_relay(&m_dialEvents),
          m_portEvents(&m_bus),
          m_ledger(&m_bus) {
        m_log.SetEventBus(&m_bus);
        m_dialEvents.SetRelay(&m_relay);
    }
    ~HostRunner() {
        Teardown();
        if (m_runnerLog) {
            StderrWriter().SetBeforeLine(nullptr);
        }
    }

    int Run();

private:
    bool LoadConfiguration();
    void LoadPlugins();
    std::string DescribePluginDirs() const;
    void PrintVerboseEvents();
    bool PrepareLogDir();
    void AddRelayPorts();
    bool CreateChannels();
    bool CreateChannel(const ChannelConfig& config);
    // 0, or the exit status: a disk that may recover (full, I/O error) is a failed start, a
    // file or path the runner refuses a configuration error.
    int OpenLedger();
    bool RecoverCommands(DateTime now);
    void CareForLedger();
    void ScheduleCommands(DateTime start);
    void ScheduleIntoChannels(const std::vector<ScheduledCommand>& commands);
    bool CheckControlGroup(long& group);
    bool CheckControlPlace();
    bool StartControl(long group);
    bool PrepareBroker();
    bool StartBroker();
    bool PrepareSite();
    bool StartSite();
    void CareForSite();
    void WatchDialledCalls();
    void StartThreads();
    void MainLoop();
    void WakeChannelsDue();
    void ReopenLogFiles(const std::string& signal);
    // [logs]: the size limit of the log files, and of the runner's own file as a service.
    void ApplyLogRotation();
    // SIGHUP: the configuration file read again, checked, and what changed applied.
    void Reload();
    ChannelCommands::HandOverCount ApplyChange(const ConfigChange& change, RunnerConfig next);
    void UpdateRelayPorts(const ConfigChange& change, const std::set<int>& dialPortsBefore);
    void ServeConfiguredRtus(const std::set<const CQVRAcqThread*>& fresh);
    void RebuildWakeups();
    std::vector<ControlledChannel> ControlledChannels() const;
    void StartThread(Channel& c);
    void StopChannels();
    void ReportOutcomes();
    int ReportCheck() const;
    void Teardown();
    std::vector<const ChannelStatus*> Statuses() const;

    RunSettings m_settings;
    RunnerConfig m_config;
    EventBus m_bus;  // first in, last out: everything below publishes to it
    LogWriter m_log;
    DialEventTap m_dialEvents;
    ModemRelay m_relay;
    PortEventLog m_portEvents;
    std::unique_ptr<LedgerDatabase> m_store;  // null: the ledger is in memory only
    std::unique_ptr<DurableTransitions> m_stored;
    std::unique_ptr<LedgerUpkeep> m_upkeep;  // with a ledger file
    CommandLedger m_ledger;
    std::unique_ptr<CommandService> m_control;
    std::unique_ptr<ControlServer> m_server;
    bool m_controlPlaceRefused = false;  // the socket's directory is unfit for it
    BrokerSetup m_brokerSetup;
    std::unique_ptr<BrokerBridge> m_broker;
    // [http]: the endpoint and the snapshot it serves, taken once a second; the same health
    // decides whether the service manager's watchdog is fed.
    http::SiteServerOptions m_siteOptions;
    std::unique_ptr<http::SiteServer> m_site;
    std::unique_ptr<http::SnapshotTaker> m_snapshots;
    std::int64_t m_lastSnapshot = 0;
    bool m_healthy = true;
    std::vector<LoadedPlugin> m_plugins;
    std::size_t m_pluginErrors = 0;
    std::vector<std::string> m_configWarnings;
    std::shared_ptr<EventSubscription> m_verboseEvents;  // -v: frames, dials, ports
    std::vector<Channel> m_channels;
    std::unique_ptr<AnswerRouter> m_answers;
    WakeSchedule m_wakeups;  // main thread only
    ServiceNotifier m_service = ServiceNotifier::FromEnvironment();
    // The runner's own file as a service (qvrhost.log on Windows); null elsewhere.
    std::unique_ptr<RunnerLogFile> m_runnerLog;
    bool m_stopped = false;
};

bool HostRunner::LoadConfiguration() {
    Result<RunnerConfig> loaded = LoadRunnerConfig(m_settings.configPath);
    if (!loaded) {
        RunnerErrorLine(loaded.error());
        return false;
    }
    m_config = std::move(loaded).value();
    // What the channels will not read of their two strings: they run as before, but a typo
    // that leaves a default in place is said.
    m_configWarnings = ChannelStringWarnings(m_config);
    for (const std::string& w : m_configWarnings) {
        RunnerMessage(w, LogPriority::Warning);
    }
    LoadPlugins();
    protocols::RegisterLinkProtocol();
    const auto typeKnown = [](const Text& type) {
        CChannelInfo info;
        return CChannelInfo::Find(type, info);
    };
    const std::string typeHint = "searched " + DescribePluginDirs() +
                                 "; known types: " + DescribeChannelTypes(CChannelInfo::Keys());
    if (const Result<> known =
            CheckRegisteredNames(m_config, typeKnown, IsProtocolRegistered, typeHint);
        !known) {
        RunnerErrorLine(known.error());
        return false;
    }
    return true;
}

// Each directory in turn; a channel type that a later directory's plug-in registers again
// stays the earlier one's, and the later one is named.
void HostRunner::LoadPlugins() {
    PluginDirectories loaded = LoadPluginDirectories(m_settings.pluginDirs);
    m_plugins = std::move(loaded.plugins);
    m_pluginErrors = loaded.errors.size();
    for (const Text& e : loaded.errors) {
        RunnerMessage("plug-in: " + e, LogPriority::Error);
    }
    for (const LoadedPlugin& p : m_plugins) {
        RunnerMessage("loaded plug-in " + p.path);
    }
    for (const std::string& d : loaded.duplicates) {
        RunnerMessage("plug-in: " + d, LogPriority::Warning);
    }
}

std::string HostRunner::DescribePluginDirs() const {
    std::string dirs;
    for (const std::string& d : m_settings.pluginDirs) {
        dirs += (dirs.empty() ? "" : ", ") + EscapeControlBytes(d);
    }
    return dirs;
}

// -v: the frames, dial texts, modem results and port events since the last call, one runner
// line each, as the control socket's watchers see them.
void HostRunner::PrintVerboseEvents() {
    if (!m_verboseEvents) {
        return;
    }
    for (const EventPtr& event : m_verboseEvents->Take(kVerboseEventsPerTurn)) {
        RunnerMessage(event->json);
    }
}

bool HostRunner::PrepareLogDir() {
    const std::string& dir = m_settings.logDir;
    if (dir.empty() || IsDirectoryPath(dir)) {
        return true;
    }
    const Result<> made = MakeDirectories(dir);
    if (made) {
        return true;
    }
    RunnerErrorLine("qvrhost: --log-dir " + EscapeControlBytes(dir) +
                    ": cannot create the directory: " + EscapeControlBytes(made.error()));
    return false;
}

// The modem ports: the configured ports that dial-mode channels name.
void HostRunner::AddRelayPorts() {
    // A modem port that cannot be opened or written is told once, like a channel's port.
    m_relay.SetPortEventSink(&m_portEvents);
    for (const ChannelConfig& ch : m_config.channels) {
        const PortConfig* port = m_config.FindPort(ch.DialPort());
        if (!port || m_relay.HasPort(port->number)) {
            continue;
        }
        ModemRelay::PortOptions options;
        options.dialTimeoutSecs = port->dialTimeout;
        options.hangupAfterSecs = port->hangupAfter;
        m_relay.AddPort(port->number, MakeSerialPort(port->device, port->settings), options);
    }
}

bool HostRunner::CreateChannel(const ChannelConfig& config) {
    Channel c;
    c.status = std::make_unique<ChannelStatus>();
    c.status->name = GbkToUtf8(config.name);
    c.status->dialPort = config.DialPort();
    c.object = CChannelInfo::CreateChannel(config.type, nullptr);
    if (!c.object) {
        RunnerMessage("channel " + c.status->name + ": the plug-in made no channel object",
                      LogPriority::Error);
        return false;
    }
    CQVRAcqThread& ch = *c.object;
    c.status->channel = &ch;
    ch.m_nPort = config.port;
    ch.m_strType = config.type;
    const PortConfig* port = m_config.FindPort(config.port);
    c.care = std::make_unique<ChannelCommands>(ch, m_ledger, *c.status, m_config.host.replyTimeout);
    std::unique_ptr<ISerialPort> serial = MakeSerialPort(port->device, port->settings);
    if (m_store) {
        // With a ledger file, a command's frame is recorded as going out before it does, and
        // a frame whose record cannot be kept does not go out.
        ChannelCommands* watcher = c.care.get();
        serial = std::make_unique<WriteGatePort>(
            std::move(serial), [watcher](const std::uint8_t* data, std::size_t length) {
                return watcher->BeforeWrite(data, length);
            });
    }
    ch.AttachPort(std::make_unique<CountingPort>(std::move(serial), *c.status));
    ch.SetLogSink(&m_log);
    ch.SetRelay(&m_dialEvents);
    ch.SetFailedCommandSink(c.care.get());
    ch.SetPortEventSink(&m_portEvents);
    ch.SetTickMs(m_config.host.tickMs);
    // An idle channel (port open, nothing pending) sleeps until input comes or the main loop
    // wakes it for a command due to enter (WakeSchedule); a closed port until its next reopen.
    ch.SetIdleWaitMs(CQVRAcqThread::kWaitUntilWoken);
    m_log.NameChannel(ch, config.name);
    m_dialEvents.NameChannel(ch, c.status->name, config.DialPort());
    m_portEvents.Watch(ch, *c.status);
    ChannelCommands* care = c.care.get();
    ch.SetBetweenSteps([care] { care->BetweenSteps(DateTime::Now()); });
    m_channels.push_back(std::move(c));
    if (!ch.Initialize()) {
        RunnerMessage("channel " + GbkToUtf8(config.name) + ": Initialize failed",
                      LogPriority::Error);
        return false;
    }
    return true;
}

bool HostRunner::CreateChannels() {
    for (const ChannelConfig& ch : m_config.channels) {
        if (!CreateChannel(ch)) {
            return false;
        }
    }
    std::set<const CQVRAcqThread*> all;
    for (const Channel& c : m_channels) {
        all.insert(c.object);
    }
    ServeConfiguredRtus(all);
    return true;
}

// Before the fresh channels run: the RTUs each serves, and their text addresses.
void HostRunner::ServeConfiguredRtus(const std::set<const CQVRAcqThread*>& fresh) {
    std::vector<std::vector<int>> served(m_channels.size());
    const RtuChannels rtuChannels(m_config);
    for (const RtuConfig& rtu : m_config.rtus) {
        const int index = rtuChannels.Of(rtu.id);
        if (index < 0 || fresh.count(m_channels[static_cast<std::size_t>(index)].object) == 0) {
            continue;
        }
        served[static_cast<std::size_t>(index)].push_back(rtu.id);
        if (rtu.phoneGiven) {
            m_channels[static_cast<std::size_t>(index)].care->KnowTextAddress(rtu.id, rtu.phone);
        }
    }
    for (std::size_t i = 0; i < m_channels.size(); ++i) {
        if (fresh.count(m_channels[i].object) != 0) {
            m_channels[i].care->ServeRtus(served[i]);
        }
    }
}

// The control group must exist before anything starts; a bad one is a configuration error.
bool HostRunner::CheckControlGroup(long& group) {
    const Result<long> found = ControlGroupOf(m_config);
    if (!found) {
        RunnerErrorLine(found.error());
        return false;
    }
    group = found.value();
    return true;
}

// A control place this system cannot serve at is a configuration error, found by --check too.
bool HostRunner::CheckControlPlace() {
    const Result<> fit = CheckControlPlaceOf(m_settings.controlPath, m_config);
    if (!fit) {
        RunnerErrorLine(fit.error());
    }
    return fit.ok();
}

std::vector<ControlledChannel> HostRunner::ControlledChannels() const {
    std::vector<ControlledChannel> controlled;
    for (std::size_t i = 0; i < m_channels.size(); ++i) {
        const Channel& c = m_channels[i];
        const PortConfig* port = m_config.FindPort(m_config.channels[i].port);
        controlled.push_back({c.object, c.care.get(), c.status.get(), port ? port->number : 0,
                              port ? GbkToUtf8(port->device) : std::string()});
    }
    return controlled;
}

bool HostRunner::StartControl(long group) {
    m_control = std::make_unique<CommandService>(m_config, ControlledChannels(), m_ledger, &m_relay,
                                                 IsProtocolRegistered);
    const std::string path = ControlPlace(m_settings.controlPath, m_config.control);
    if (path.empty()) {
        RunnerMessage(
            "no control socket (no --control, [control] socket, RUNTIME_DIRECTORY or "
            "XDG_RUNTIME_DIR)");
        return true;
    }
    ControlLimits limits;
    limits.idleTimeoutSecs = m_config.control.idleTimeout;
    m_server = std::make_unique<ControlServer>(*m_control, m_bus, limits);
    std::string error;
    bool started = false;
    {
        // The server's thread leaves the signals to the main thread, as the channels' do.
        RunnerSignalsBlocked blocked;
        started = m_server->Start(path, group, error);
    }
    if (!started) {
        RunnerMessage(std::string(ControlChannelNoun()) + " " + error, LogPriority::Error);
        m_controlPlaceRefused = m_server->PlaceRefused();
        m_server.reset();
        return false;
    }
    if (!m_server->Warning().empty()) {
        RunnerMessage(std::string(ControlChannelNoun()) + " " + m_server->Warning(),
                      LogPriority::Warning);
    }
    RunnerMessage(std::string(ControlChannelNoun()) + " " + path);
    return true;
}

// [mqtt] is checked, and its password read, before anything starts.
bool HostRunner::PrepareBroker() {
    if (!m_config.mqtt.given) {
        return true;
    }
    if (!BrokerBridgeBuilt()) {
        RunnerErrorLine(EscapeControlBytes(m_config.file) + ":" +
                        std::to_string(m_config.mqtt.line) +
                        ": mqtt: this build of qvrhost has no broker bridge (it was built "
                        "without libmosquitto)");
        return false;
    }
    Result<BrokerSetup> setup = PrepareBrokerSetup(m_config, LocalHostName());
    if (!setup) {
        RunnerErrorLine(setup.error());
        return false;
    }
    m_brokerSetup = std::move(setup).value();
    return true;
}

bool HostRunner::StartBroker() {
    if (!m_config.mqtt.given) {
        return true;
    }
    // Outcomes the broker has not had (kept only with a ledger file) go first; each one the
    // broker takes is marked, so that a restart does not offer it again.
    CommandLedger* ledger = &m_ledger;
    const UndeliveredOutcomes undelivered = [ledger] { return ledger->UndeliveredOutcomes(); };
    DeliveredReport delivered = [ledger](int id) { ledger->MarkDelivered(id); };
    Result<std::unique_ptr<BrokerBridge>> bridge =
        StartBrokerBridge(m_brokerSetup, *m_control, m_bus, std::move(delivered), undelivered);
    if (!bridge) {
        RunnerMessage(bridge.error(), LogPriority::Error);
        return false;
    }
    m_broker = std::move(bridge).value();
    RunnerMessage("broker " + m_brokerSetup.url + ": client " + m_brokerSetup.clientId +
                  ", topics under " + m_brokerSetup.topics.Prefix() + "/");
    return true;
}

// [http] is checked, and its password read, before anything starts.
bool HostRunner::PrepareSite() {
    if (!m_config.http.given) {
        return true;
    }
    Result<http::SiteServerOptions> options = http::PrepareSiteOptions(m_config);
    if (!options) {
        RunnerErrorLine(options.error());
        return false;
    }
    m_siteOptions = std::move(options).value();
    return true;
}

bool HostRunner::StartSite() {
    std::vector<ControlledChannel> channels;
    for (std::size_t i = 0; i < m_channels.size(); ++i) {
        const Channel& c = m_channels[i];
        const PortConfig* port = m_config.FindPort(m_config.channels[i].port);
        channels.push_back({c.object, c.care.get(), c.status.get(), port ? port->number : 0,
                            port ? GbkToUtf8(port->device) : std::string()});
    }
    m_snapshots =
        std::make_unique<http::SnapshotTaker>(m_config, std::move(channels), m_ledger, QVR_VERSION);
    if (!m_config.http.given) {
        return true;
    }
    m_site = std::make_unique<http::SiteServer>(m_bus, m_siteOptions);
    {
        RunnerSignalsBlocked blocked;
        if (const Result<> started = m_site->Start(); !started) {
            RunnerErrorLine("qvrhost: http: " + started.error());
            m_site.reset();
            return false;
        }
    }
    RunnerMessage(http::DescribeSite(m_config.http, m_site->Port()),
                  m_config.http.beyondLoopback ? LogPriority::Warning : LogPriority::Info);
    return true;
}

// Once a second: a fresh snapshot for the endpoint, and the channels' health the watchdog
// goes by.
void HostRunner::CareForSite() {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    // Without the endpoint and the watchdog nobody asks.
    const bool asked = m_site || m_service.PingInterval() != ServiceNotifier::Clock::duration{};
    if (!m_snapshots || !asked || now == m_lastSnapshot) {
        return;
    }
    m_lastSnapshot = now;
    http::SiteSnapshot snapshot = m_snapshots->Take();
    snapshot.brokerConnected = m_broker ? (m_broker->IsConnected() ? 1 : 0) : -1;
    m_healthy = http::ChannelHealthOf(snapshot).ok;
    if (m_site) {
        m_site->Publish(std::move(snapshot));
    }
}

int HostRunner::OpenLedger() {
    const std::optional<std::string> state = StateDirectory();
    bool retryable = false;
    Result<std::unique_ptr<LedgerDatabase>> opened =
        OpenLedgerFile(m_config, state ? state->c_str() : nullptr, m_ledger, retryable);
    if (!opened) {
        return retryable ? kExitStartFailed : kExitBadConfig;
    }
    m_store = std::move(opened).value();
    if (m_store) {
        m_stored = std::make_unique<DurableTransitions>(*m_store);
        m_ledger.SetTransitions(m_stored.get());
    }
    return 0;
}

// The commands an earlier run left, and the replies still owed to those it interrupted, go
// back into their channels.
bool HostRunner::RecoverCommands(DateTime now) {
    if (!m_store) {
        return true;
    }
    const Result<RecoveredCommands> found =
        RecoverLedger(m_config, now, *m_store, *m_stored, m_ledger, m_upkeep);
    if (!found) {
        return false;
    }
    for (const OwedReply& r : found->owed) {
        m_channels[static_cast<std::size_t>(r.channel)].care->OweReply(r.id, r.command, r.frameAt);
    }
    ScheduleIntoChannels(found->scheduled);
    return true;
}

void HostRunner::ScheduleCommands(DateTime start) {
    ScheduleIntoChannels(OpenConfiguredCommands(m_config, start, m_ledger));
}

void HostRunner::ScheduleIntoChannels(const std::vector<ScheduledCommand>& commands) {
    for (const ScheduledCommand& c : commands) {
        m_channels[static_cast<std::size_t>(c.channel)].care->Schedule(c.command, c.id, c.dueAt,
                                                                       c.attempts);
        m_wakeups.Add(c.dueAt, c.channel);
    }
}

// A dialled call is idle while its channel's line carries nothing, and once it is down the
// channel's RTUs are out of contact.
void HostRunner::WatchDialledCalls() {
    std::map<const CQVRAcqThread*, Channel*> byObject;
    for (Channel& c : m_channels) {
        byObject[c.object] = &c;
    }
    m_relay.SetLineActivity([byObject](const CQVRAcqThread& channel) {
        const auto it = byObject.find(&channel);
        if (it == byObject.end()) {
            return -1e18;
        }
        return static_cast<double>(it->second->status->lastLineActivityMs.load()) / 1000.0;
    });
    m_relay.SetCallEndReport([byObject](const CQVRAcqThread& channel) {
        const auto it = byObject.find(&channel);
        if (it == byObject.end()) {
            return;
        }
        it->second->care->NoteCallEnded(DateTime::Now());
        it->second->object->Wake();  // so that it takes note before it next writes
    });
}

void HostRunner::StartThreads() {
    m_answers = std::make_unique<AnswerRouter>(RoutedChannels(m_channels), m_bus);
    InstallAnswerObserver(m_answers.get());
    for (Channel& c : m_channels) {
        StartThread(c);
    }
}

void HostRunner::StartThread(Channel& c) {
    // Channel threads leave the signals to the main thread.
    RunnerSignalsBlocked blocked;
    CQVRAcqThread* object = c.object;
    const std::string name = c.status->name;
    ChannelStatus* status = c.status.get();
    status->threadRunning = true;
    c.thread = std::thread([object, name, status] {
        NameThisThread(name);
        QueueMessagesOfThisThread();
        object->Run();
        status->threadRunning = false;
    });
}

void HostRunner::MainLoop() {
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    while (!StopSignalled()) {
        if (m_settings.durationSecs > 0 && elapsed() >= m_settings.durationSecs) {
            break;
        }
        // A signal ends the wait early on POSIX; the loop's head looks at what it asked for.
        WaitForAnyInput(m_relay.InputWaitables(), kMainLoopWaitMs);
        m_relay.Service();
        WakeChannelsDue();
        CareForSite();
        if (m_healthy) {
            m_service.KeepAlive(ServiceNotifier::Clock::now());
        }
        PrintVerboseEvents();
        if (const char* signal = TakeReopenRequest()) {
            ReopenLogFiles(signal);
        }
        if (TakeReloadRequest()) {
            Reload();
        }
        CareForLedger();
        if (TakeStatusRequest()) {
            RunnerText(FormatStatusTable(Statuses(), &m_relay));
        }
    }
}

void HostRunner::ReopenLogFiles(const std::string& signal) {
    // Before the line below, which is the first in the file opened afresh.
    const std::string runnerLog = m_runnerLog ? " and " + m_runnerLog->Path() : std::string();
    if (m_runnerLog) {
        m_runnerLog->Reopen();
    }
    if (m_settings.logDir.empty()) {
        RunnerMessage(signal + ": no --log-dir, nothing to reopen");
        return;
    }
    m_log.ReopenFiles();
    RunnerMessage(signal + ": log files in " + m_settings.logDir + runnerLog + " reopened");
}

void HostRunner::ApplyLogRotation() {
    const LogRotation rotation{m_config.logs.maxSize, m_config.logs.keep};
    m_log.SetRotation(rotation);
    if (!m_runnerLog) {
        const std::string path = ServiceRunnerLogFile();
        if (path.empty()) {
            return;
        }
        m_runnerLog = std::make_unique<RunnerLogFile>(path, fileno(stderr));
        RunnerLogFile* file = m_runnerLog.get();
        StderrWriter().SetBeforeLine([file](std::size_t bytes) { file->BeforeLine(bytes); });
    }
    m_runnerLog->SetRotation(rotation);
}

// SIGHUP: the file the runner started with is read and checked again as at the start. A bad
// one changes nothing and is told in one line; a good one is applied to what it changes only
// (ConfigChange), and one line tells what that was. The log files are reopened first either
// way, as SIGHUP always did. [[command]] tables are entered at the start only.
void HostRunner::Reload() {
    const std::optional<std::string> state = StateDirectory();
    const ReloadChecks checks{[](const Text& type) {
                                  CChannelInfo info;
                                  return CChannelInfo::Find(type, info);
                              },
                              IsProtocolRegistered,
                              "searched " + DescribePluginDirs() +
                                  "; known types: " + DescribeChannelTypes(CChannelInfo::Keys()),
                              state ? state->c_str() : nullptr};
    if (!m_settings.logDir.empty()) {
        ReopenLogFiles("SIGHUP");
    }
    std::vector<std::string> warnings;
    Result<RunnerConfig> reread = RereadConfig(m_settings.configPath, checks, m_config, warnings);
    if (!reread) {
        RunnerMessage(
            "SIGHUP: configuration not reloaded, the running one stays: " + reread.error(),
            LogPriority::Error);
        return;
    }
    RunnerConfig next = std::move(reread).value();
    for (const std::string& w : warnings) {
        RunnerMessage(w, LogPriority::Warning);
    }
    const ConfigChange change = CompareConfigs(m_config, next);
    KeepStartOnlySections(m_config, next);
    const ChannelCommands::HandOverCount settled = ApplyChange(change, std::move(next));
    ApplyLogRotation();
    std::string commands;
    if (settled.cancelled + settled.interrupted + settled.moved > 0) {
        commands = "; commands of stopped channels: " + std::to_string(settled.moved) +
                   " moved on, " + std::to_string(settled.cancelled) + " cancelled, " +
                   std::to_string(settled.interrupted) + " interrupted";
    }
    RunnerMessage("SIGHUP: configuration " + m_settings.configPath +
                  " reloaded: " + DescribeConfigChange(change) + commands);
}

// The channels that go or change stop; the host store, the modem ports and the channels take
// the new configuration; each command of a stopped channel moves to the channel that serves its
// RTU now or settles (ChannelCommands::HandOver); the new channels start. A channel that did not
// change runs on throughout. Control requests wait meanwhile.
ChannelCommands::HandOverCount HostRunner::ApplyChange(const ConfigChange& change,
                                                       RunnerConfig next) {
    ChannelCommands::HandOverCount total;
    std::unique_lock<std::shared_mutex> requests;
    if (m_control) {
        requests = m_control->HoldRequests();
    }
    // The relay's callbacks point into the channel list, which is rebuilt below.
    m_relay.SetLineActivity(nullptr);
    m_relay.SetCallEndReport(nullptr);
    std::set<Text> leaving(change.removedChannels.begin(), change.removedChannels.end());
    leaving.insert(change.restartedChannels.begin(), change.restartedChannels.end());
    for (std::size_t i = 0; i < m_channels.size(); ++i) {
        if (leaving.count(m_config.channels[i].name) != 0) {
            m_channels[i].object->RequestStop();
        }
    }
    std::vector<Channel> stopped;
    std::map<Text, Channel> running;
    for (std::size_t i = 0; i < m_channels.size(); ++i) {
        Channel& c = m_channels[i];
        if (leaving.count(m_config.channels[i].name) == 0) {
            running.emplace(m_config.channels[i].name, std::move(c));
            continue;
        }
        if (c.thread.joinable()) {
            c.thread.join();
        }
        stopped.push_back(std::move(c));
    }
    m_channels.clear();
    std::set<int> dialPortsBefore;
    for (const ChannelConfig& ch : m_config.channels) {
        dialPortsBefore.insert(ch.DialPort());
    }
    UpdateHostStore(m_config, next);
    m_config = std::move(next);
    UpdateRelayPorts(change, dialPortsBefore);
    std::set<const CQVRAcqThread*> fresh;
    std::set<Text> unmade;
    for (const ChannelConfig& ch : m_config.channels) {
        const auto kept = running.find(ch.name);
        if (kept != running.end()) {
            m_channels.push_back(std::move(kept->second));
            continue;
        }
        const std::size_t before = m_channels.size();
        CreateChannel(ch);  // says what failed
        if (m_channels.size() == before) {
            unmade.insert(ch.name);  // no object: the channel is left out
        } else {
            fresh.insert(m_channels.back().object);
        }
    }
    for (const Text& name : unmade) {
        HostStore::Instance().RemoveChannel(name);
        auto& chs = m_config.channels;
        chs.erase(std::remove_if(chs.begin(), chs.end(),
                                 [&name](const ChannelConfig& c) { return c.name == name; }),
                  chs.end());
    }
    ServeConfiguredRtus(fresh);
    const RtuChannels rtuChannels(m_config);
    // Only a channel that does not run yet takes commands over: one that ran on serves the
    // same RTUs as before, none of a stopped channel's.
    const ChannelCommands::Successor successor = [&](int rtu) -> ChannelCommands* {
        const int index = rtuChannels.Of(rtu);
        if (index < 0) {
            return nullptr;
        }
        Channel& c = m_channels[static_cast<std::size_t>(index)];
        return fresh.count(c.object) != 0 ? c.care.get() : nullptr;
    };
    const DateTime now = DateTime::Now();
    for (Channel& c : stopped) {
        const ChannelCommands::HandOverCount n = c.care->HandOver(successor, now);
        total.moved += n.moved;
        total.cancelled += n.cancelled;
        total.interrupted += n.interrupted;
    }
    m_answers->Route(RoutedChannels(m_channels));
    for (Channel& c : stopped) {
        m_relay.ForgetChannel(*c.object);
        m_log.ForgetChannel(*c.object);
        m_dialEvents.ForgetChannel(*c.object);
        m_portEvents.Unwatch(*c.object);
        delete c.object;  // its destructor closes the port
        c.object = nullptr;
    }
    RebuildWakeups();
    WatchDialledCalls();
    if (m_control) {
        m_control->ChangeChannels(m_config, ControlledChannels());
    }
    for (Channel& c : m_channels) {
        if (fresh.count(c.object) != 0) {
            StartThread(c);
        }
    }
    return total;
}

// The modem ports follow the dial settings: one that changed or that no dial-mode channel
// names any more is closed and forgotten (a changed one is opened anew with its new settings).
void HostRunner::UpdateRelayPorts(const ConfigChange& change,
                                  const std::set<int>& dialPortsBefore) {
    std::set<int> dialPortsNow;
    for (const ChannelConfig& ch : m_config.channels) {
        dialPortsNow.insert(ch.DialPort());
    }
    for (int number : dialPortsBefore) {
        const bool changed = std::find(change.changedPorts.begin(), change.changedPorts.end(),
                                       number) != change.changedPorts.end();
        if (changed || dialPortsNow.count(number) == 0) {
            m_relay.RemovePort(number);
        }
    }
    AddRelayPorts();
}

// The main loop's wake-ups, for the channels as they now stand.
void HostRunner::RebuildWakeups() {
    m_wakeups = WakeSchedule();
    for (std::size_t i = 0; i < m_channels.size(); ++i) {
        for (const DateTime& at : m_channels[i].care->ScheduledTimes()) {
            m_wakeups.Add(at, static_cast<int>(i));
        }
    }
}

// Changes the ledger file could not take are written again; old settled commands leave it
// once a day.
void HostRunner::CareForLedger() {
    if (m_upkeep) {
        m_upkeep->Care(DateTime::Now());
    }
}

// A channel whose command is due may be in its idle wait: wake it, so that the command enters
// its pending list within the second it is due, not at the end of that wait.
void HostRunner::WakeChannelsDue() {
    for (int index : m_wakeups.TakeDue(DateTime::Now())) {
        m_channels[static_cast<std::size_t>(index)].object->Wake();
    }
}

void HostRunner::StopChannels() {
    if (m_control) {
        m_control->StopAccepting();
    }
    for (Channel& c : m_channels) {
        if (c.object) {
            c.object->RequestStop();
        }
    }
    for (Channel& c : m_channels) {
        if (c.thread.joinable()) {
            c.thread.join();
        }
    }
    InstallAnswerObserver(nullptr);
    const DateTime now = DateTime::Now();
    for (Channel& c : m_channels) {
        if (c.care) {
            c.care->Drain(now, m_store != nullptr);
        }
    }
}

void HostRunner::ReportOutcomes() {
    for (const std::string& line : ExitReportLines(m_ledger)) {
        RunnerMessage("at exit: " + line);
    }
    RunnerText(FormatStatusTable(Statuses(), &m_relay));
}

std::vector<const ChannelStatus*> HostRunner::Statuses() const {
    std::vector<const ChannelStatus*> out;
    for (const Channel& c : m_channels) {
        out.push_back(c.status.get());
    }
    return out;
}

void HostRunner::Teardown() {
    if (m_stopped) {
        return;
    }
    m_stopped = true;
    StopChannels();
    if (m_verboseEvents) {
        m_bus.Unsubscribe(m_verboseEvents);
        m_verboseEvents.reset();
    }
    // After the channels: the outcomes they settled on the way out still reach the broker and
    // the watchers.
    if (m_site) {
        m_site->Stop();
    }
    m_site.reset();
    m_snapshots.reset();  // it points at the channels' status and care
    if (m_broker) {
        m_broker->Stop(kBrokerFlush);
    }
    m_broker.reset();
    if (m_server) {
        m_server->Stop();
    }
    m_server.reset();
    m_control.reset();
    m_relay.SetLineActivity(nullptr);
    m_relay.SetCallEndReport(nullptr);
    for (Channel& c : m_channels) {
        if (!c.object) {
            continue;
        }
        m_relay.ForgetChannel(*c.object);
        delete c.object;  // its destructor closes the port
        c.object = nullptr;
    }
    m_channels.clear();
    HostStore::Instance().Clear();
    for (LoadedPlugin& p : m_plugins) {
        UnloadPlugin(p);
    }
    m_plugins.clear();
}

// --check: the configuration is read and its names resolved against the loaded plug-ins.
int HostRunner::ReportCheck() const {
    CheckFacts facts;
    facts.config = &m_config;
    facts.configPath = m_settings.configPath;
    facts.pluginsLoaded = m_plugins.size();
    facts.pluginErrors = m_pluginErrors;
    facts.pluginDirs = DescribePluginDirs();
    facts.warnings = m_configWarnings.size();
    return runner::ReportCheck(facts) ? 0 : kExitBadConfig;
}

int HostRunner::Run() {
    // First, so that a stop asked for while the plug-ins load and the channels start still
    // ends in a clean stop.
    InstallRunnerSignals();
    long controlGroup = -1;
    if (!LoadConfiguration() || !CheckControlGroup(controlGroup) || !CheckControlPlace() ||
        !PrepareBroker() || !PrepareSite()) {
        return kExitBadConfig;
    }
    if (m_settings.checkOnly) {
        return ReportCheck();
    }
    if (!PrepareLogDir()) {
        return kExitBadConfig;
    }
    ApplyLogRotation();
    if (m_settings.verbosity == Verbosity::Verbose) {
        m_verboseEvents = m_bus.Subscribe(static_cast<EventKinds>(EventKind::Frame) |
                                              static_cast<EventKinds>(EventKind::Dial) |
                                              static_cast<EventKinds>(EventKind::Port),
                                          kVerboseEventQueue);
    }
    FillHostStore(m_config);
    AddRelayPorts();
    if (const int status = OpenLedger()) {
        return status;
    }
    const DateTime start = DateTime::Now();
    if (!CreateChannels()) {
        return kExitStartFailed;
    }
    if (!RecoverCommands(start)) {
        return kExitStartFailed;
    }
    ScheduleCommands(start);
    if (!StartControl(controlGroup)) {
        return m_controlPlaceRefused ? kExitBadConfig : kExitStartFailed;
    }
    if (!StartBroker()) {
        return kExitStartFailed;
    }
    if (!StartSite()) {
        return kExitStartFailed;
    }
    RunnerMessage("started " + std::to_string(m_channels.size()) + " channel(s), " +
                  std::to_string(m_config.rtus.size()) + " RTU(s), " +
                  std::to_string(m_config.commands.size()) + " command(s) from " +
                  m_settings.configPath);
    WatchDialledCalls();
    StartThreads();
    CareForSite();
    m_service.Ready(std::to_string(m_channels.size()) + " channel(s) running");
    MainLoop();
    PrintVerboseEvents();
    m_service.Stopping();
    RunnerMessage(StopSignalled() ? "stop requested, stopping" : "duration over, stopping");
    StopChannels();
    ReportOutcomes();
    Teardown();
    RunnerMessage("stopped");
    return 0;
}

}  // namespace

int RunHost(const RunSettings& settings) {
    HostRunner runner(settings);
    return runner.Run();
}

}  // namespace qvr::runner
