// The channels the runner runs, one for each channel of the configuration and in its order:
// for each its status, the channel object the plug-in's factory made, the care of its commands
// and its thread. Made and started at the start, woken for their scheduled commands, changed
// by a reload (the leaving ones stop, the others run on, the new ones are made and take the
// stopped ones' commands over) and stopped at the end. Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "channels/AnswerRouter.h"
#include "channels/ChannelCommands.h"
#include "channels/ChannelStatus.h"
#include "channels/PortEventLog.h"
#include "channels/WakeSchedule.h"
#include "config/ConfigChange.h"
#include "config/RunnerConfig.h"
#include "host/AcqThread.h"
#include "host/DateTime.h"
#include "host/ModemRelay.h"
#include "ledger/CommandLedger.h"
#include "ledger/LedgerRecovery.h"
#include "logs/DialEventTap.h"
#include "logs/LogWriter.h"

namespace qvr::runner {

class RunningChannels {
public:
    // config is the runner's configuration as it stands, which a reload replaces through
    // Change; the others are what each channel is attached to. None is owned; all outlive this.
    RunningChannels(RunnerConfig& config, CommandLedger& ledger, LogWriter& log,
                    DialEventTap& dialEvents, ModemRelay& relay, PortEventLog& portEvents,
                    AnswerRouter& answers, WakeSchedule& wakeups);
    // Stops what still runs and deletes the channel objects.
    ~RunningChannels();
    RunningChannels(const RunningChannels&) = delete;
    RunningChannels& operator=(const RunningChannels&) = delete;

    // With a ledger file: a command's frame is recorded as going out before it does (a frame
    // whose record cannot be kept does not go out), and at the stop the commands not sent stay
    // in the file for the next start. Before the channels are made.
    void UseLedgerFile() { m_ledgerFile = true; }

    // The modem ports: the configured ports that dial-mode channels name, each added once.
    void AddRelayPorts();
    // One channel for each of the configuration's, with the RTUs each serves; false (and the
    // runner message saying what failed) when one could not be made or initialised.
    bool CreateAll();
    // Before the channels run: the replies an earlier run's interrupted commands still wait for.
    void OweReplies(const std::vector<OwedReply>& owed);
    // Before the channels run: the commands that enter the channels' pending lists at their
    // time, each with its wake-up.
    void Schedule(const std::vector<ScheduledCommand>& commands);
    // The answers go to the channels, and each channel starts on its thread.
    void StartAll();
    // A channel whose command is due may be in its idle wait: it is woken, so that the command
    // enters its pending list within the second it is due, not at the end of that wait.
    void WakeDue(DateTime now);

    // Called once the channel set stands, before the new channels run, to hand it to those
    // who serve requests for it.
    using ChannelsChanged = std::function<void()>;
    // A reload: the channels that go or change stop; the host store, the modem ports and the
    // configuration take next; each command of a stopped channel moves to the channel that
    // serves its RTU now or settles (ChannelCommands::HandOver); the new channels start. A
    // channel that did not change runs on throughout. A new channel the plug-in makes no
    // object for is left out of the configuration.
    ChannelCommands::HandOverCount Change(const ConfigChange& change, RunnerConfig next,
                                          const ChannelsChanged& changed);

    // Every channel asked to stop and joined; the commands left settle (Drain). Again after a
    // stop: nothing more happens.
    void StopAll();
    // After StopAll: the channel objects are deleted (their destructors close the ports) and
    // the list is empty.
    void DeleteAll();

    std::size_t Count() const { return m_channels.size(); }
    // By the index of the configuration's channel.
    CQVRAcqThread& Object(std::size_t index) { return *m_channels[index].object; }
    ChannelCommands& Commands(std::size_t index) { return *m_channels[index].care; }
    const ChannelStatus& Status(std::size_t index) const { return *m_channels[index].status; }
    std::vector<const ChannelStatus*> Statuses() const;

private:
    // One running channel and what the host keeps beside it.
    struct Channel {
        std::unique_ptr<ChannelStatus> status;
        CQVRAcqThread* object = nullptr;  // made by the plug-in's factory, deleted by us
        std::unique_ptr<ChannelCommands> care;
        std::thread thread;
    };

    bool Create(const ChannelConfig& config);
    // Before the fresh channels run: the RTUs each serves, and their text addresses.
    void ServeConfiguredRtus(const std::set<const CQVRAcqThread*>& fresh);
    // A dialled call is idle while its channel's line carries nothing, and once it is down the
    // channel's RTUs are out of contact.
    void WatchDialledCalls();
    void UpdateRelayPorts(const ConfigChange& change, const std::set<int>& dialPortsBefore);
    // The main loop's wake-ups, for the channels as they now stand.
    void RebuildWakeups();
    std::vector<RoutedChannel> Routed() const;
    void StartThread(Channel& c);

    RunnerConfig& m_config;
    CommandLedger& m_ledger;
    LogWriter& m_log;
    DialEventTap& m_dialEvents;
    ModemRelay& m_relay;
    PortEventLog& m_portEvents;
    AnswerRouter& m_answers;
    WakeSchedule& m_wakeups;
    bool m_ledgerFile = false;
    std::vector<Channel> m_channels;
};

}  // namespace qvr::runner
