// The runner's configuration: what a TOML file says, checked, with its texts in GBK
// (ConfigFile reads one), and the look-ups the runner makes in it.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/CommandConfig.h"
#include "config/LogsSection.h"
#include "host/SerialSettings.h"
#include "host/Text.h"

namespace qvr::runner {

struct HostSection {
    int tickMs = 100;       // longest wait of a channel's loop
    int replyTimeout = 30;  // seconds a sent command waits for its RTU's answer
};

// Where the ledger of commands is kept (see LedgerFile).
struct LedgerSection {
    std::string path;          // UTF-8 file name, as written
    bool pathGiven = false;    // "path" was in the file (an empty one means memory only)
    int keepDays = 30;         // settled commands are kept this long
    int keepInMemory = 10000;  // settled commands kept in memory for look-ups, newest first
    int line = 0;
};

// The control socket (Linux) or pipe (Windows): its path or name (empty: the default place,
// see the README) and the group that may use it besides the runner's user (empty: the
// runner's own group).
// Seconds after which a control connection that neither watches nor has a request under way
// is closed.
constexpr int kDefaultControlIdleSecs = 60;

struct ControlSection {
    std::string socket;
    int socketLine = 0;
    std::string pipe;
    int pipeLine = 0;
    std::string group;
    int groupLine = 0;
    int idleTimeout = kDefaultControlIdleSecs;  // 0: never
};

// The broker the runner meets over MQTT; without an [mqtt] table nothing of it runs.
struct MqttSection {
    bool given = false;  // the file has [mqtt]
    std::string broker;  // the URL as written
    std::string host;
    int port = 1883;
    bool tls = false;         // mqtts://
    std::string clientId;     // empty: the host name and the runner's name, chosen at start
    std::string topicPrefix;  // empty: qvr/<client id>
    std::string username;
    std::string passwordFile;  // as written; relative to the configuration's directory
    std::string caFile;        // as written; empty with mqtts://: the system's authorities
    int qos = 1;
    int statusInterval = 60;  // seconds
    int line = 0;
};

// The HTTP endpoint (metrics, health, the status page); without an [http] table it is off.
struct HttpSection {
    bool given = false;
    std::string listen;  // as written
    std::string host = "127.0.0.1";
    int port = 9464;
    bool beyondLoopback = false;  // the address reaches further than this machine
    std::string username = "qvr";
    std::string passwordFile;  // as written; relative to the configuration's directory
    std::string certFile, keyFile;
    int silence = 900;  // seconds without contact after which the page shows an RTU as silent
    int line = 0;
    int listenLine = 0;
};

struct PortConfig {
    int number = 0;
    Text device;
    SerialSettings settings;
    int dialTimeout = 60;  // seconds; 0 = never
    int hangupAfter = 60;  // seconds; 0 = never
    int line = 0;
};

// A channel name is at most this many bytes as the configuration file writes it (UTF-8).
constexpr std::size_t kMaxChannelNameBytes = 64;

struct ChannelConfig {
    Text name;
    Text type = "GPRS_SERIAL";
    int port = 0;
    Text param;
    Text dial;
    int cmdInterval = 1;
    StringList protocols{"LINK"};
    int line = 0;
    int nameLine = 0;
    int protocolsLine = 0;
    int typeLine = 0;
    int paramLine = 0;
    int dialLine = 0;

    // "TYPE(COMn)": how call settings name this channel.
    Text Identity() const;
    // The relay port its dial settings name ("DIALPORT:n", 0 read as 1), or -1 in direct mode.
    int DialPort() const;
};

struct RtuConfig {
    int id = 0;
    int address = 0;
    Text callset;
    // The text address the RTU answers to in direct mode, when given: its replies settle only
    // commands sent to it.
    bool phoneGiven = false;
    Text phone;
    int line = 0;
};

struct RunnerConfig {
    Text file;
    HostSection host;
    LedgerSection ledger;
    LogsSection logs;
    ControlSection control;
    MqttSection mqtt;
    HttpSection http;
    std::vector<PortConfig> ports;
    std::vector<ChannelConfig> channels;
    std::vector<RtuConfig> rtus;
    std::vector<CommandConfig> commands;

    const PortConfig* FindPort(int number) const;
    // Index of the channel serving the RTU, -1 when none. Works it out afresh: where it is
    // asked for every command, RtuChannels answers it.
    int ChannelOfRtu(int rtuId) const;
};

// The channel serving each RTU of a configuration that no longer changes, worked out once:
// each channel's identity is built once and each RTU's call settings searched once.
class RtuChannels {
public:
    explicit RtuChannels(const RunnerConfig& config);
    // As RunnerConfig::ChannelOfRtu.
    int Of(int rtuId) const;

private:
    std::unordered_map<int, int> m_channelOf;  // RTUs served by no channel are absent
};

// The ledger's file, empty for memory only: [ledger] path when the file gives one (relative
// to the configuration's directory; "" asks for memory only), else ledger.db in the first
// directory of stateDirectory (systemd's $STATE_DIRECTORY) when it is set, else memory only.
std::string LedgerPath(const RunnerConfig& config, const char* stateDirectory);

// A path of the configuration file, as the runner opens it: relative ones are taken from
// the configuration's directory.
std::string PathBesideConfig(const RunnerConfig& config, const std::string& path);

}  // namespace qvr::runner
