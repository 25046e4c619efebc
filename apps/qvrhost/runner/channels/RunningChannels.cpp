/*
 * Builds the channel objects, runs each on a thread of its own and swaps some of them at a reload.
 * The code relies on m_channels and m_config.channels having the same order and length: owed
 * replies, scheduled commands, RTU lookups and wake-ups name a channel by that index. Ports, sinks
 * and callbacks are hooked up before a channel's thread starts. Taking a channel down goes the
 * other way: request the stop, join, settle its commands, make the relay forget it, and only then
 * delete the object.
 */
#include "channels/RunningChannels.h"

#include <algorithm>
#include <map>
#include <utility>

#include "channels/CountingPort.h"
#include "channels/WriteGatePort.h"
#include "config/HostStoreFiller.h"
#include "core/ConsoleWriter.h"
#include "core/RunnerMessage.h"
#include "core/RunnerSignalsBlocked.h"
#include "core/TextCodec.h"
#include "host/AnswerNotice.h"
#include "host/ChannelInfo.h"
#include "host/HostStore.h"
#include "host/SerialPortFactory.h"
#include "host/ThreadName.h"

namespace qvr::runner {

RunningChannels::RunningChannels(RunnerConfig& config, CommandLedger& ledger, LogWriter& log,
                                 DialEventTap& dialEvents, ModemRelay& relay,
                                 PortEventLog& portEvents, AnswerRouter& answers,
                                 WakeSchedule& wakeups)
    : m_config(config),
      m_ledger(ledger),
      m_log(log),
      m_dialEvents(dialEvents),
      m_relay(relay),
      m_portEvents(portEvents),
      m_answers(answers),
      m_wakeups(wakeups) {}

// StopAll has to come first: DeleteAll frees objects whose Run could otherwise still be executing,
// and destroying a joinable std::thread ends the process.
RunningChannels::~RunningChannels() {
    StopAll();
    DeleteAll();
}

void RunningChannels::AddRelayPorts() {
    // A modem port that cannot be opened or written is told once, like a channel's port.
    m_relay.SetPortEventSink(&m_portEvents);
    for (const ChannelConfig& ch : m_config.channels) {
        const PortConfig* port = m_config.FindPort(ch.DialPort());
        // Channels that name the same dial port share it, and after a reload the ports that stayed
        // are skipped here.
        if (!port || m_relay.HasPort(port->number)) {
            continue;
        }
        ModemRelay::PortOptions options;
        options.dialTimeoutSecs = port->dialTimeout;
        options.hangupAfterSecs = port->hangupAfter;
        m_relay.AddPort(port->number, MakeSerialPort(port->device, port->settings), options);
    }
}

// False has two meanings: without an object nothing was added to m_channels, while a failed
// Initialize leaves the channel in the list, where DeleteAll still finds it. Change tells the two
// apart by the list's length.
bool RunningChannels::Create(const ChannelConfig& config) {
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
    // Writes pass through CountingPort, then the gate, then the real port, so a refused write
    // comes back through the counting port as a failed one. The raw watcher pointer survives the
    // move of c below, since the object it points to stays in place.
    if (m_ledgerFile) {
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
    // From here c is moved from; ch still refers to the object itself, and the failure message
    // takes the name from config.
    m_channels.push_back(std::move(c));
    if (!ch.Initialize()) {
        RunnerMessage("channel " + GbkToUtf8(config.name) + ": Initialize failed",
                      LogPriority::Error);
        return false;
    }
    return true;
}

bool RunningChannels::CreateAll() {
    for (const ChannelConfig& ch : m_config.channels) {
        if (!Create(ch)) {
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

// Channels outside fresh are left alone, as they may be running. With channels 0 and 1, only 1
// fresh, and RTU 10 on 0 and 11 on 1, served becomes {}, {11} and only channel 1 is told. A fresh
// channel without RTUs gets an empty list.
void RunningChannels::ServeConfiguredRtus(const std::set<const CQVRAcqThread*>& fresh) {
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

void RunningChannels::OweReplies(const std::vector<OwedReply>& owed) {
    for (const OwedReply& r : owed) {
        m_channels[static_cast<std::size_t>(r.channel)].care->OweReply(r.id, r.command, r.frameAt);
    }
}

void RunningChannels::Schedule(const std::vector<ScheduledCommand>& commands) {
    for (const ScheduledCommand& c : commands) {
        m_channels[static_cast<std::size_t>(c.channel)].care->Schedule(c.command, c.id, c.dueAt,
                                                                       c.attempts);
        m_wakeups.Add(c.dueAt, c.channel);
    }
}

// Both callbacks carry a copy of the map, whose values point at elements of m_channels. Whatever
// rebuilds that vector must clear the callbacks first and call this again afterwards, as Change
// does.
void RunningChannels::WatchDialledCalls() {
    std::map<const CQVRAcqThread*, Channel*> byObject;
    for (Channel& c : m_channels) {
        byObject[c.object] = &c;
    }
    m_relay.SetLineActivity([byObject](const CQVRAcqThread& channel) {
        const auto it = byObject.find(&channel);
        if (it == byObject.end()) {
            // An unknown channel counts as silent since the distant past; known ones give seconds,
            // so 12500 ms becomes 12.5.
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

// Callbacks and routes stand before the first thread starts, so that even a channel's first answer
// finds its way.
void RunningChannels::StartAll() {
    WatchDialledCalls();
    m_answers.Route(Routed());
    InstallAnswerObserver(&m_answers);
    for (Channel& c : m_channels) {
        StartThread(c);
    }
}

void RunningChannels::StartThread(Channel& c) {
    // Channel threads leave the signals to the main thread.
    RunnerSignalsBlocked blocked;
    // The thread captures pointers and a copy of the name, not c: a reload moves the Channel
    // struct while the thread runs, but what it points to stays where it is.
    CQVRAcqThread* object = c.object;
    const std::string name = c.status->name;
    ChannelStatus* status = c.status.get();
    // Set before the thread exists; set afterwards, it could overwrite the false of a Run that
    // returned at once.
    status->threadRunning = true;
    c.thread = std::thread([object, name, status] {
        NameThisThread(name);
        QueueMessagesOfThisThread();
        object->Run();
        status->threadRunning = false;
    });
}

void RunningChannels::WakeDue(DateTime now) {
    for (int index : m_wakeups.TakeDue(now)) {
        m_channels[static_cast<std::size_t>(index)].object->Wake();
    }
}

// Works in the order stop, rebuild, hand over, forget, start. With A, B and C running, B restarted
// and D added, A and C are moved across with their threads, B and D are made anew, and the old B
// gives up its commands and is deleted before the new B starts.
ChannelCommands::HandOverCount RunningChannels::Change(const ConfigChange& change,
                                                       RunnerConfig next,
                                                       const ChannelsChanged& changed) {
    ChannelCommands::HandOverCount total;
    // The relay's callbacks point into the channel list, which is rebuilt below.
    m_relay.SetLineActivity(nullptr);
    m_relay.SetCallEndReport(nullptr);
    std::set<Text> leaving(change.removedChannels.begin(), change.removedChannels.end());
    leaving.insert(change.restartedChannels.begin(), change.restartedChannels.end());
    // The names come from the old configuration, whose indexes still fit m_channels. Every stop is
    // requested before the first join, so the channels wind down side by side.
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
    // Only moved-from entries are left, whose threads are no longer joinable.
    m_channels.clear();
    std::set<int> dialPortsBefore;
    for (const ChannelConfig& ch : m_config.channels) {
        dialPortsBefore.insert(ch.DialPort());
    }
    // Needs the old and the new configuration together, so it comes before the move that gives up
    // next.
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
        Create(ch);  // says what failed
        if (m_channels.size() == before) {
            unmade.insert(ch.name);  // no object: the channel is left out
        } else {
            fresh.insert(m_channels.back().object);
        }
    }
    // Erased only after the loop, which walks this same vector. With A, B and C configured and B
    // unmade, m_channels holds A and C; dropping B puts C at index 1 in both lists again, which
    // the RTU lookups below depend on.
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
    // The stopped threads are joined and the fresh ones not started, so neither side's channel
    // thread is at work on the commands during the hand-over.
    for (Channel& c : stopped) {
        const ChannelCommands::HandOverCount n = c.care->HandOver(successor, now);
        total.moved += n.moved;
        total.cancelled += n.cancelled;
        total.interrupted += n.interrupted;
    }
    // The router must let go of the stopped channels before they are destroyed, since those that
    // ran on may be reporting answers meanwhile.
    m_answers.Route(Routed());
    for (Channel& c : stopped) {
        m_relay.ForgetChannel(*c.object);
        m_log.ForgetChannel(*c.object);
        m_dialEvents.ForgetChannel(*c.object);
        m_portEvents.Unwatch(*c.object);
        // Deleted while care and status still exist, because its port and sinks refer to them.
        delete c.object;  // its destructor closes the port
        c.object = nullptr;
    }
    RebuildWakeups();
    WatchDialledCalls();
    if (changed) {
        changed();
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
void RunningChannels::UpdateRelayPorts(const ConfigChange& change,
                                       const std::set<int>& dialPortsBefore) {
    std::set<int> dialPortsNow;
    for (const ChannelConfig& ch : m_config.channels) {
        dialPortsNow.insert(ch.DialPort());
    }
    // With ports 3 and 4 named before, 4 and 5 now, and 4 changed: 3 goes as unnamed, 4 goes as
    // changed, and AddRelayPorts then adds 4 and 5.
    for (int number : dialPortsBefore) {
        const bool changed = std::find(change.changedPorts.begin(), change.changedPorts.end(),
                                       number) != change.changedPorts.end();
        if (changed || dialPortsNow.count(number) == 0) {
            m_relay.RemovePort(number);
        }
    }
    AddRelayPorts();
}

// A reload can shift the indexes: when channel 0 is removed, the former channel 1 becomes 0, and
// an old entry would wake the wrong one. So the schedule is built again from what each channel's
// care still holds.
void RunningChannels::RebuildWakeups() {
    m_wakeups = WakeSchedule();
    for (std::size_t i = 0; i < m_channels.size(); ++i) {
        for (const DateTime& at : m_channels[i].care->ScheduledTimes()) {
            m_wakeups.Add(at, static_cast<int>(i));
        }
    }
}

void RunningChannels::StopAll() {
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
    // With every channel thread joined, none can still report an answer, and Drain has the
    // commands to itself.
    InstallAnswerObserver(nullptr);
    const DateTime now = DateTime::Now();
    for (Channel& c : m_channels) {
        if (c.care) {
            c.care->Drain(now, m_ledgerFile);
        }
    }
}

// The relay's callbacks go first, as they hold pointers into m_channels. Each object is deleted
// before clear destroys the care and status it refers to.
void RunningChannels::DeleteAll() {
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
}

// The pointers hold until a channel leaves at a reload or DeleteAll runs, so a caller that keeps
// them must fetch them again after Change.
std::vector<const ChannelStatus*> RunningChannels::Statuses() const {
    std::vector<const ChannelStatus*> out;
    for (const Channel& c : m_channels) {
        out.push_back(c.status.get());
    }
    return out;
}

std::vector<RoutedChannel> RunningChannels::Routed() const {
    std::vector<RoutedChannel> routed;
    routed.reserve(m_channels.size());
    for (const Channel& c : m_channels) {
        routed.push_back({c.object, c.status.get(), c.care.get()});
    }
    return routed;
}

}  // namespace qvr::runner
