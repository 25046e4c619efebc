#include "HostRunner.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "CheckReport.h"
#include "ConfigReload.h"
#include "broker/BrokerBridge.h"
#include "broker/BrokerSetup.h"
#include "channels/AnswerRouter.h"
#include "channels/ChannelCommands.h"
#include "channels/ChannelStatus.h"
#include "channels/PortEventLog.h"
#include "channels/RunningChannels.h"
#include "channels/WakeSchedule.h"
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
#include "host/ChannelInfo.h"
#include "host/HostClock.h"
#include "host/HostStore.h"
#include "host/ModemRelay.h"
#include "host/PluginLoader.h"
#include "host/PortWait.h"
#include "host/Protocol.h"
#include "http/SiteOptions.h"
#include "http/SiteServer.h"
#include "http/SiteUpkeep.h"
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
          m_ledger(&m_bus),
          m_answers({}, m_bus),
          m_channels(m_config, m_ledger, m_log, m_dialEvents, m_relay, m_portEvents, m_answers,
                     m_wakeups) {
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
    // 0, or the exit status: a disk that may recover (full, I/O error) is a failed start, a
    // file or path the runner refuses a configuration error.
    int OpenLedger();
    bool RecoverCommands(DateTime now);
    void ScheduleCommands(DateTime start);
    bool CheckControlGroup(long& group);
    bool CheckControlPlace();
    bool StartControl(long group);
    bool PrepareBroker();
    bool StartBroker();
    bool PrepareSite();
    bool StartSite();
    void MainLoop();
    void ReopenLogFiles(const std::string& signal);
    // [logs]: the size limit of the log files, and of the runner's own file as a service.
    void ApplyLogRotation();
    // SIGHUP: the configuration file read again, checked, and what changed applied.
    void Reload();
    ChannelCommands::HandOverCount ApplyChange(const ConfigChange& change, RunnerConfig next);
    std::vector<ControlledChannel> ControlledChannels();
    void StopChannels();
    void ReportOutcomes();
    int ReportCheck() const;
    void Teardown();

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
    std::unique_ptr<http::SiteUpkeep> m_siteUpkeep;  // points at the channels and the site
    std::vector<LoadedPlugin> m_plugins;
    std::size_t m_pluginErrors = 0;
    std::vector<std::string> m_configWarnings;
    std::shared_ptr<EventSubscription> m_verboseEvents;  // -v: frames, dials, ports
    AnswerRouter m_answers;
    WakeSchedule m_wakeups;  // main thread only
    RunningChannels m_channels;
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

// The channels as the command service and the site find them.
std::vector<ControlledChannel> HostRunner::ControlledChannels() {
    std::vector<ControlledChannel> controlled;
    for (std::size_t i = 0; i < m_channels.Count(); ++i) {
        const PortConfig* port = m_config.FindPort(m_config.channels[i].port);
        controlled.push_back({&m_channels.Object(i), &m_channels.Commands(i), &m_channels.Status(i),
                              port ? port->number : 0,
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
    auto snapshots = std::make_unique<http::SnapshotTaker>(m_config, ControlledChannels(), m_ledger,
                                                           QVR_VERSION);
    if (m_config.http.given) {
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
    }
    const bool watchdog = m_service.PingInterval() != ServiceNotifier::Clock::duration{};
    m_siteUpkeep = std::make_unique<http::SiteUpkeep>(
        std::move(snapshots), m_site.get(), watchdog,
        [this] { return m_broker ? (m_broker->IsConnected() ? 1 : 0) : -1; });
    return true;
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
        m_channels.UseLedgerFile();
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
    m_channels.OweReplies(found->owed);
    m_channels.Schedule(found->scheduled);
    return true;
}

void HostRunner::ScheduleCommands(DateTime start) {
    m_channels.Schedule(OpenConfiguredCommands(m_config, start, m_ledger));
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
        m_channels.WakeDue(DateTime::Now());
        m_siteUpkeep->Care(static_cast<std::int64_t>(std::time(nullptr)));
        if (m_siteUpkeep->Healthy()) {
            m_service.KeepAlive(ServiceNotifier::Clock::now());
        }
        PrintVerboseEvents();
        if (const char* signal = TakeReopenRequest()) {
            ReopenLogFiles(signal);
        }
        if (TakeReloadRequest()) {
            Reload();
        }
        // Changes the ledger file could not take are written again; old settled commands
        // leave it once a day.
        if (m_upkeep) {
            m_upkeep->Care(DateTime::Now());
        }
        if (TakeStatusRequest()) {
            RunnerText(FormatStatusTable(m_channels.Statuses(), &m_relay));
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

// The channel set changes (RunningChannels::Change) while control requests wait; the command
// service and the site take the new set before the new channels run.
ChannelCommands::HandOverCount HostRunner::ApplyChange(const ConfigChange& change,
                                                       RunnerConfig next) {
    std::unique_lock<std::shared_mutex> requests;
    if (m_control) {
        requests = m_control->HoldRequests();
    }
    return m_channels.Change(change, std::move(next), [this] {
        if (m_control) {
            m_control->ChangeChannels(m_config, ControlledChannels());
        }
        m_siteUpkeep->ChangeChannels(m_config, ControlledChannels());
    });
}

void HostRunner::StopChannels() {
    if (m_control) {
        m_control->StopAccepting();
    }
    m_channels.StopAll();
}

void HostRunner::ReportOutcomes() {
    for (const std::string& line : ExitReportLines(m_ledger)) {
        RunnerMessage("at exit: " + line);
    }
    RunnerText(FormatStatusTable(m_channels.Statuses(), &m_relay));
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
    m_siteUpkeep.reset();  // it points at the site and the channels' status and care
    m_site.reset();
    if (m_broker) {
        m_broker->Stop(kBrokerFlush);
    }
    m_broker.reset();
    if (m_server) {
        m_server->Stop();
    }
    m_server.reset();
    m_control.reset();
    m_channels.DeleteAll();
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
    m_channels.AddRelayPorts();
    if (const int status = OpenLedger()) {
        return status;
    }
    const DateTime start = DateTime::Now();
    if (!m_channels.CreateAll()) {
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
    RunnerMessage("started " + std::to_string(m_channels.Count()) + " channel(s), " +
                  std::to_string(m_config.rtus.size()) + " RTU(s), " +
                  std::to_string(m_config.commands.size()) + " command(s) from " +
                  m_settings.configPath);
    m_channels.StartAll();
    m_siteUpkeep->Care(static_cast<std::int64_t>(std::time(nullptr)));
    m_service.Ready(std::to_string(m_channels.Count()) + " channel(s) running");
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
