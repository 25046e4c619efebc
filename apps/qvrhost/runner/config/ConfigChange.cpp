/*
 * Compares two configurations and collects the names of what differs. CompareConfigs fills one
 * ConfigChange in three passes: channels matched by name, RTUs and ports matched by id and number,
 * and the sections that wait for the next start. The passes are independent, so one edit can show
 * up twice: a port with a new baud rate is listed as changed and also restarts the channel on it.
 * The Same... functions decide what counts as a difference, and DescribeConfigChange puts the
 * result into one line.
 */
#include "config/ConfigChange.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "core/TextCodec.h"

namespace qvr::runner {

namespace {

// Equal in everything but the lines they were written on.
bool SameSettings(const SerialSettings& a, const SerialSettings& b) {
    // std::tie compares the members through references, without copying them. A setting missing
    // from these lists is not noticed on a reload, so a new member has to be added on both sides,
    // here and in the functions below.
    return std::tie(a.baud, a.dataBits, a.parity, a.stopBits, a.lowLatency) ==
           std::tie(b.baud, b.dataBits, b.parity, b.stopBits, b.lowLatency);
}

// The number is left out because callers pair the ports by it.
bool SamePort(const PortConfig& a, const PortConfig& b) {
    return a.device == b.device && SameSettings(a.settings, b.settings) &&
           a.dialTimeout == b.dialTimeout && a.hangupAfter == b.hangupAfter;
}

// The name is left out because it is what pairs the two channels. A port given another number is
// caught here, a port whose own settings changed by SamePort.
bool SameChannel(const ChannelConfig& a, const ChannelConfig& b) {
    return std::tie(a.type, a.port, a.param, a.dial, a.cmdInterval, a.protocols) ==
           std::tie(b.type, b.port, b.param, b.dial, b.cmdInterval, b.protocols);
}

bool SameRtu(const RtuConfig& a, const RtuConfig& b) {
    return std::tie(a.address, a.callset, a.phoneGiven, a.phone) ==
           std::tie(b.address, b.callset, b.phoneGiven, b.phone);
}

bool SameControl(const ControlSection& a, const ControlSection& b) {
    return std::tie(a.socket, a.pipe, a.group, a.idleTimeout) ==
           std::tie(b.socket, b.pipe, b.group, b.idleTimeout);
}

// The password, certificate and key members are compared as configured. The files behind them are
// not read, so new contents under the same path are no difference.
bool SameHttp(const HttpSection& a, const HttpSection& b) {
    return std::tie(a.given, a.host, a.port, a.username, a.passwordFile, a.certFile, a.keyFile,
                    a.silence) == std::tie(b.given, b.host, b.port, b.username, b.passwordFile,
                                           b.certFile, b.keyFile, b.silence);
}

bool SameLedger(const LedgerSection& a, const LedgerSection& b) {
    return std::tie(a.path, a.pathGiven, a.keepDays, a.keepInMemory) ==
           std::tie(b.path, b.pathGiven, b.keepDays, b.keepInMemory);
}

bool SameMqtt(const MqttSection& a, const MqttSection& b) {
    return std::tie(a.given, a.broker, a.host, a.port, a.tls, a.clientId, a.topicPrefix, a.username,
                    a.passwordFile, a.caFile, a.qos, a.statusInterval) ==
           std::tie(b.given, b.broker, b.host, b.port, b.tls, b.clientId, b.topicPrefix, b.username,
                    b.passwordFile, b.caFile, b.qos, b.statusInterval);
}

// The first definition of each id, as the channels find them.
std::map<int, const RtuConfig*> RtusById(const RunnerConfig& config) {
    // The map points into config.rtus, so the configuration must outlive it and its list must not
    // change meanwhile.
    std::map<int, const RtuConfig*> out;
    for (const RtuConfig& r : config.rtus) {
        out.emplace(r.id, &r);
    }
    return out;
}

std::map<int, const PortConfig*> PortsByNumber(const RunnerConfig& config) {
    // When a number occurs twice the first entry stays, since emplace does not replace; the
    // pointers lead into config.ports.
    std::map<int, const PortConfig*> out;
    for (const PortConfig& p : config.ports) {
        out.emplace(p.number, &p);
    }
    return out;
}

// Each channel's RTUs (by the channel's index), each with its definition.
std::vector<std::map<int, const RtuConfig*>> RtusOfChannels(const RunnerConfig& config) {
    // One map per channel, empty where a channel has no RTU, so that an index into config.channels
    // fits here too.
    std::vector<std::map<int, const RtuConfig*>> out(config.channels.size());
    const RtuChannels channelOf(config);
    for (const auto& [id, rtu] : RtusById(config)) {
        const int index = channelOf.Of(id);
        // A negative index means that no channel has this RTU. A change to it is still listed
        // among the RTUs, but it restarts no channel.
        if (index >= 0) {
            out[static_cast<std::size_t>(index)].emplace(id, rtu);
        }
    }
    return out;
}

// Both maps are sorted by id, so walking them side by side pairs equal ids. Passing both ends
// makes maps of different size unequal: RTUs 7 and 9 against 7 alone is a difference.
bool SameRtus(const std::map<int, const RtuConfig*>& a, const std::map<int, const RtuConfig*>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.first == y.first && SameRtu(*x.second, *y.second);
    });
}

// Sorts keys into three lists: running {1, 2} against next {2, 3} gives 3 as added, 1 as removed,
// and 2 as changed if same says its values differ. The values are pointers and must not be null.
// The maps are ordered, so the lists come out ascending.
template <typename Key, typename Value, typename Same>
void CompareKeyed(const std::map<Key, Value>& running, const std::map<Key, Value>& next,
                  std::vector<Key>& added, std::vector<Key>& removed, std::vector<Key>& changed,
                  Same same) {
    for (const auto& [key, value] : next) {
        const auto it = running.find(key);
        if (it == running.end()) {
            added.push_back(key);
        } else if (!same(*it->second, *value)) {
            changed.push_back(key);
        }
    }
    for (const auto& entry : running) {
        if (next.count(entry.first) == 0) {
            removed.push_back(entry.first);
        }
    }
}

void CompareChannels(const RunnerConfig& running, const RunnerConfig& next, ConfigChange& out) {
    std::map<Text, std::size_t> runningIndex;
    for (std::size_t i = 0; i < running.channels.size(); ++i) {
        runningIndex.emplace(running.channels[i].name, i);
    }
    // The [host] values concern every channel, so a difference in either one restarts all channels
    // found in both configurations.
    const bool hostChanged = std::tie(running.host.tickMs, running.host.replyTimeout) !=
                             std::tie(next.host.tickMs, next.host.replyTimeout);
    const auto runningRtus = RtusOfChannels(running);
    const auto nextRtus = RtusOfChannels(next);
    std::set<Text> kept;
    for (std::size_t i = 0; i < next.channels.size(); ++i) {
        const ChannelConfig& ch = next.channels[i];
        const auto it = runningIndex.find(ch.name);
        if (it == runningIndex.end()) {
            out.addedChannels.push_back(ch.name);
            continue;
        }
        // Marked before the comparison, so a channel that restarts is not listed as removed as
        // well.
        kept.insert(ch.name);
        const ChannelConfig& was = running.channels[it->second];
        const PortConfig* portWas = running.FindPort(was.port);
        const PortConfig* portNow = next.FindPort(ch.port);
        // A port that either side does not define counts as different, so the channel restarts.
        // The test also keeps SamePort from following a null pointer.
        const bool portSame = portWas && portNow && SamePort(*portWas, *portNow);
        // The RTU maps are indexed by each configuration's own order, so moving a channel's table
        // within the file changes nothing. If RTU 7 moves from channel a to channel b, both maps
        // differ and both channels restart.
        if (hostChanged || !SameChannel(was, ch) || !portSame ||
            !SameRtus(runningRtus[it->second], nextRtus[i])) {
            out.restartedChannels.push_back(ch.name);
        }
    }
    // A renamed channel is found under neither name on the other side: it is listed as removed
    // under the old one and added under the new one.
    for (const ChannelConfig& ch : running.channels) {
        if (kept.count(ch.name) == 0) {
            out.removedChannels.push_back(ch.name);
        }
    }
}

std::string JoinNames(const std::vector<Text>& names) {
    std::string s;
    for (const Text& n : names) {
        s += (s.empty() ? "" : ", ") + GbkToUtf8(n);
    }
    return s;
}

std::string JoinNumbers(const std::vector<int>& numbers) {
    std::string s;
    for (int n : numbers) {
        s += (s.empty() ? "" : ", ") + std::to_string(n);
    }
    return s;
}

// "channel a, b; RTU 7; port 2" for what is there, empty when nothing is.
std::string Listing(const std::vector<Text>& channels, const std::vector<int>& rtus,
                    const std::vector<int>& ports) {
    std::string s;
    const auto add = [&s](const std::string& what, const std::string& list) {
        if (!list.empty()) {
            s += (s.empty() ? "" : "; ") + what + " " + list;
        }
    };
    add("channel", JoinNames(channels));
    add("RTU", JoinNumbers(rtus));
    add("port", JoinNumbers(ports));
    return s;
}

}  // namespace

// Changes to RTUs or ports that no channel uses do not count here, though Empty does take them
// into account.
bool ConfigChange::TouchesChannels() const {
    return !addedChannels.empty() || !removedChannels.empty() || !restartedChannels.empty();
}

bool ConfigChange::Empty() const {
    return !TouchesChannels() && addedRtus.empty() && removedRtus.empty() && changedRtus.empty() &&
           addedPorts.empty() && removedPorts.empty() && changedPorts.empty() &&
           nextStartSections.empty();
}

ConfigChange CompareConfigs(const RunnerConfig& running, const RunnerConfig& next) {
    ConfigChange out;
    CompareChannels(running, next, out);
    CompareKeyed(RtusById(running), RtusById(next), out.addedRtus, out.removedRtus, out.changedRtus,
                 SameRtu);
    CompareKeyed(PortsByNumber(running), PortsByNumber(next), out.addedPorts, out.removedPorts,
                 out.changedPorts, SamePort);
    // The order of these four tests is the order in which the sections are named.
    if (!SameControl(running.control, next.control)) {
        out.nextStartSections.push_back("[control]");
    }
    if (!SameLedger(running.ledger, next.ledger)) {
        out.nextStartSections.push_back("[ledger]");
    }
    if (!SameMqtt(running.mqtt, next.mqtt)) {
        out.nextStartSections.push_back("[mqtt]");
    }
    if (!SameHttp(running.http, next.http)) {
        out.nextStartSections.push_back("[http]");
    }
    return out;
}

std::string DescribeConfigChange(const ConfigChange& c) {
    std::string s;
    const auto add = [&s](const std::string& what, const std::string& list) {
        if (!list.empty()) {
            s += (s.empty() ? "" : "; ") + what + " " + list;
        }
    };
    add("added", Listing(c.addedChannels, c.addedRtus, c.addedPorts));
    add("removed", Listing(c.removedChannels, c.removedRtus, c.removedPorts));
    add("restarted", Listing(c.restartedChannels, {}, {}));
    add("changed", Listing({}, c.changedRtus, c.changedPorts));
    // Decided before the sections are added, so it speaks of channels, RTUs and ports alone. When
    // [mqtt] is the one difference, the line reads "no change; [mqtt] changed: kept as running
    // until the next start".
    if (s.empty()) {
        s = "no change";
    }
    if (!c.nextStartSections.empty()) {
        std::string sections;
        for (const std::string& name : c.nextStartSections) {
            sections += (sections.empty() ? "" : ", ") + name;
        }
        s += "; " + sections + " changed: kept as running until the next start";
    }
    return s;
}

}  // namespace qvr::runner
