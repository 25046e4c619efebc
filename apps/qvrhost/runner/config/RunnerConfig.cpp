#include "config/RunnerConfig.h"

#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "config/BrokerNames.h"
#include "core/DeviceNames.h"
#include "core/FileOpening.h"
#include "core/LogFileName.h"
#include "core/TextCodec.h"
#include "host/ChannelIdentity.h"
#include "link/HexText.h"
#include "settings/ChannelSettings.h"

namespace qvr::runner {

namespace {

int LineOf(const toml::source_region& region) {
    return static_cast<int>(region.begin.line);
}

// A key or value quoted in the file may hold control characters (a newline, say): they are
// written as \xHH, so that every error stays one line.
std::string Describe(const Text& file, int line, const std::string& key, const std::string& what) {
    return EscapeControlBytes(file) + ":" + std::to_string(line) + ": " + EscapeControlBytes(key) +
           ": " + EscapeControlBytes(what);
}

// Reads one table of the file: typed values by key, each key taken at most once, and at the
// end every key that nobody asked for reported as unknown. The first error wins.
class TableReader {
public:
    TableReader(const toml::table& table, std::string section, const Text& file, std::string& error)
        : m_table(table), m_section(std::move(section)), m_file(file), m_error(error) {}

    int Line() const { return LineOf(m_table.source()); }
    bool Has(const char* key) const { return m_table.contains(key); }
    bool IsInteger(const char* key) const {
        const toml::node* node = m_table.get(key);
        return node && node->is_integer();
    }

    bool Int(const char* key, int& out, bool required, int minimum = INT_MIN, int* line = nullptr) {
        const toml::node* node = Take(key, required);
        if (!node) {
            return m_error.empty();
        }
        if (line) {
            *line = LineOf(node->source());
        }
        const auto* v = node->as_integer();
        if (!v) {
            return Fail(*node, key, "expected an integer");
        }
        const std::int64_t x = v->get();
        if (x < minimum || x > INT_MAX) {
            return Fail(*node, key,
                        "value " + std::to_string(x) + " out of range (at least " +
                            std::to_string(minimum) + ")");
        }
        out = static_cast<int>(x);
        return true;
    }

    bool Bool(const char* key, bool& out) {
        const toml::node* node = Take(key, false);
        if (!node) {
            return m_error.empty();
        }
        const auto* v = node->as_boolean();
        if (!v) {
            return Fail(*node, key, "expected true or false");
        }
        out = v->get();
        return true;
    }

    // A UTF-8 string of the file, as raw UTF-8.
    bool Utf8(const char* key, std::string& out, bool required, int* line = nullptr) {
        const toml::node* node = Take(key, required);
        if (!node) {
            return m_error.empty();
        }
        const auto* v = node->as_string();
        if (!v) {
            return Fail(*node, key, "expected a string");
        }
        out = v->get();
        if (line) {
            *line = LineOf(node->source());
        }
        return true;
    }

    // A string of the file, converted to the host's GBK.
    bool Gbk(const char* key, Text& out, bool required, int* line = nullptr) {
        std::string utf8;
        int at = 0;
        const bool had = m_table.contains(key);
        if (!Utf8(key, utf8, required, &at)) {
            return false;
        }
        if (!had) {
            return true;
        }
        if (line) {
            *line = at;
        }
        if (!Utf8ToGbk(utf8, out)) {
            return FailAt(at, key, "text cannot be written in GBK");
        }
        return true;
    }

    bool GbkList(const char* key, StringList& out, int* line) {
        const toml::node* node = Take(key, false);
        if (!node) {
            return m_error.empty();
        }
        *line = LineOf(node->source());
        const auto* arr = node->as_array();
        if (!arr) {
            return Fail(*node, key, "expected an array of strings");
        }
        out.clear();
        for (const toml::node& item : *arr) {
            const auto* s = item.as_string();
            if (!s) {
                return Fail(item, key, "expected an array of strings");
            }
            Text gbk;
            if (!Utf8ToGbk(s->get(), gbk)) {
                return Fail(item, key, "text cannot be written in GBK");
            }
            out.push_back(gbk);
        }
        return true;
    }

    bool FailAt(int line, const std::string& key, const std::string& what) {
        if (m_error.empty()) {
            m_error = Describe(m_file, line, Qualified(key), what);
        }
        return false;
    }

    // Every key that no one read.
    bool Finish() {
        for (auto&& [k, v] : m_table) {
            if (!m_taken.count(std::string(k.str()))) {
                return FailAt(LineOf(k.source()), std::string(k.str()), "unknown key");
            }
        }
        return m_error.empty();
    }

private:
    const toml::node* Take(const char* key, bool required) {
        m_taken.insert(key);
        const toml::node* node = m_table.get(key);
        if (!node && required) {
            FailAt(Line(), key, "missing key");
        }
        return node;
    }
    bool Fail(const toml::node& node, const std::string& key, const std::string& what) {
        return FailAt(LineOf(node.source()), key, what);
    }
    std::string Qualified(const std::string& key) const {
        return m_section.empty() ? key : m_section + "." + key;
    }

    const toml::table& m_table;
    std::string m_section;
    const Text& m_file;
    std::string& m_error;
    std::set<std::string> m_taken;
};

bool ReadHost(TableReader& r, HostSection& host) {
    return r.Int("tick_ms", host.tickMs, false, 1) &&
           r.Int("reply_timeout", host.replyTimeout, false, 1) && r.Finish();
}

bool ReadLedger(TableReader& r, LedgerSection& ledger) {
    ledger.line = r.Line();
    int pathLine = ledger.line;
    const bool ok = r.Utf8("path", ledger.path, false, &pathLine) &&
                    r.Int("keep_days", ledger.keepDays, false, 1) &&
                    r.Int("keep_in_memory", ledger.keepInMemory, false, 1) && r.Finish();
    if (ok && ledger.path.find('\0') != std::string::npos) {
        return r.FailAt(pathLine, "path", "a path cannot hold a NUL character");
    }
    ledger.pathGiven = ok && r.Has("path");
    return ok;
}

// [logs]: max_size as a size text ("10M") or a number of bytes, keep as a count.
bool ReadLogs(TableReader& r, LogsSection& logs) {
    logs.line = r.Line();
    int sizeLine = logs.line;
    std::string sizeText;
    if (r.Has("max_size") && r.IsInteger("max_size")) {
        int bytes = 0;
        if (!r.Int("max_size", bytes, false, 0, &sizeLine)) {
            return false;
        }
        sizeText = std::to_string(bytes);
    } else if (!r.Utf8("max_size", sizeText, false, &sizeLine)) {
        return false;
    }
    int keepLine = logs.line;
    if (!(r.Int("keep", logs.keep, false, 0, &keepLine) && r.Finish())) {
        return false;
    }
    if (logs.keep > kMaxLogKeep) {
        return r.FailAt(keepLine, "keep",
                        "value " + std::to_string(logs.keep) + " out of range (at most " +
                            std::to_string(kMaxLogKeep) + ")");
    }
    std::string why;
    if (r.Has("max_size") && !ParseLogSize(sizeText, logs.maxSize, why)) {
        return r.FailAt(sizeLine, "max_size", why);
    }
    return true;
}

bool ReadControl(TableReader& r, ControlSection& control) {
    control.groupLine = r.Line();
    control.socketLine = control.pipeLine = r.Line();
    if (!(r.Utf8("socket", control.socket, false, &control.socketLine) &&
          r.Utf8("pipe", control.pipe, false, &control.pipeLine) &&
          r.Utf8("group", control.group, false, &control.groupLine) &&
          r.Int("idle_timeout", control.idleTimeout, false, 0) && r.Finish())) {
        return false;
    }
    if (control.socket.find('\0') != std::string::npos) {
        return r.FailAt(control.socketLine, "socket", "a path cannot hold a NUL character");
    }
    if (control.pipe.find('\0') != std::string::npos) {
        return r.FailAt(control.pipeLine, "pipe", "a pipe name cannot hold a NUL character");
    }
    return true;
}

bool ReadHttp(TableReader& r, HttpSection& http) {
    http.given = true;
    http.line = r.Line();
    http.listenLine = http.line;
    int certLine = http.line;
    if (!(r.Utf8("listen", http.listen, true, &http.listenLine) &&
          r.Utf8("username", http.username, false) &&
          r.Utf8("password_file", http.passwordFile, false) &&
          r.Utf8("cert_file", http.certFile, false, &certLine) &&
          r.Utf8("key_file", http.keyFile, false) && r.Int("silence", http.silence, false, 0) &&
          r.Finish())) {
        return false;
    }
    std::string why;
    if (!ParseListenAddress(http.listen, http, why)) {
        return r.FailAt(http.listenLine, "listen", why);
    }
    if (http.certFile.empty() != http.keyFile.empty()) {
        return r.FailAt(certLine, http.certFile.empty() ? "key_file" : "cert_file",
                        "cert_file and key_file go together");
    }
    if (http.username.find(':') != std::string::npos) {
        return r.FailAt(http.line, "username", "a user name cannot hold a colon");
    }
    return true;
}

bool ReadMqtt(TableReader& r, MqttSection& mqtt) {
    mqtt.given = true;
    mqtt.line = r.Line();
    int brokerLine = mqtt.line, idLine = mqtt.line, prefixLine = mqtt.line, caLine = mqtt.line;
    int passwordLine = mqtt.line, qosLine = mqtt.line;
    if (!(r.Utf8("broker", mqtt.broker, true, &brokerLine) &&
          r.Utf8("client_id", mqtt.clientId, false, &idLine) &&
          r.Utf8("topic_prefix", mqtt.topicPrefix, false, &prefixLine) &&
          r.Utf8("username", mqtt.username, false) &&
          r.Utf8("password_file", mqtt.passwordFile, false, &passwordLine) &&
          r.Utf8("ca_file", mqtt.caFile, false, &caLine) &&
          r.Int("qos", mqtt.qos, false, 0, &qosLine) &&
          r.Int("status_interval", mqtt.statusInterval, false, 1) && r.Finish())) {
        return false;
    }
    BrokerAddress address;
    std::string why;
    if (!ParseBrokerUrl(mqtt.broker, address, why)) {
        return r.FailAt(brokerLine, "broker", why);
    }
    mqtt.host = address.host;
    mqtt.port = address.port;
    mqtt.tls = address.tls;
    if (mqtt.qos > 2) {
        return r.FailAt(qosLine, "qos", "expected 0, 1 or 2");
    }
    if (r.Has("client_id")) {
        if (const std::string problem = ClientIdProblem(mqtt.clientId); !problem.empty()) {
            return r.FailAt(idLine, "client_id", problem);
        }
    }
    if (r.Has("topic_prefix")) {
        if (const std::string problem = TopicPrefixProblem(mqtt.topicPrefix); !problem.empty()) {
            return r.FailAt(prefixLine, "topic_prefix", problem);
        }
    }
    if (!mqtt.passwordFile.empty() && mqtt.username.empty()) {
        return r.FailAt(passwordLine, "password_file", "a password needs a username");
    }
    if (r.Has("password_file") && mqtt.passwordFile.empty()) {
        return r.FailAt(passwordLine, "password_file", "must not be empty");
    }
    if (r.Has("ca_file") && !mqtt.tls) {
        return r.FailAt(caLine, "ca_file",
                        "given for a broker without TLS; write mqtts:// to use TLS");
    }
    const std::pair<const char*, const std::string*> paths[] = {
        {"password_file", &mqtt.passwordFile}, {"ca_file", &mqtt.caFile}};
    for (const auto& [key, path] : paths) {
        if (path->find('\0') != std::string::npos) {
            return r.FailAt(mqtt.line, key, "a path cannot hold a NUL byte");
        }
    }
    return true;
}

bool ReadPort(TableReader& r, PortConfig& port) {
    port.line = r.Line();
    int baud = 9600;
    std::string format = "8N1";
    bool lowLatency = false;
    int formatLine = port.line;
    int baudLine = port.line;
    if (!(r.Int("number", port.number, true, 0) && r.Utf8("device", port.device, true) &&
          r.Int("baud", baud, false, 1, &baudLine) &&
          r.Utf8("format", format, false, &formatLine) && r.Bool("low_latency", lowLatency) &&
          r.Int("dial_timeout", port.dialTimeout, false, 0) &&
          r.Int("hangup_after", port.hangupAfter, false, 0) && r.Finish())) {
        return false;
    }
    Text why;
    if (!ParseSerialSettings(baud, format, lowLatency, port.settings, why)) {
        // The baud rate is checked first: an error names it only when the rate is wrong.
        return IsStandardBaudRate(baud) ? r.FailAt(formatLine, "format", why)
                                        : r.FailAt(baudLine, "baud", why);
    }
    return true;
}

bool ReadChannel(TableReader& r, ChannelConfig& ch) {
    ch.line = r.Line();
    ch.nameLine = ch.line;
    ch.typeLine = ch.line;
    ch.protocolsLine = ch.line;
    ch.paramLine = ch.line;
    ch.dialLine = ch.line;
    return r.Gbk("name", ch.name, true, &ch.nameLine) &&
           r.Gbk("type", ch.type, false, &ch.typeLine) && r.Int("port", ch.port, true, 0) &&
           r.Gbk("param", ch.param, false, &ch.paramLine) &&
           r.Gbk("dial", ch.dial, false, &ch.dialLine) &&
           r.Int("cmd_interval", ch.cmdInterval, false, 0) &&
           r.GbkList("protocols", ch.protocols, &ch.protocolsLine) && r.Finish();
}

bool ReadRtu(TableReader& r, RtuConfig& rtu) {
    rtu.line = r.Line();
    if (!(r.Int("id", rtu.id, true) && r.Int("address", rtu.address, true, 0) &&
          r.Gbk("callset", rtu.callset, true) && r.Gbk("phone", rtu.phone, false) && r.Finish())) {
        return false;
    }
    rtu.phoneGiven = r.Has("phone");
    // Frames carry the address in two bytes, so a larger one could never be matched.
    if (rtu.address > 0xFFFF) {
        return r.FailAt(rtu.line, "address", "must be at most 65535");
    }
    return true;
}

bool ReadCommand(TableReader& r, CommandConfig& cmd) {
    cmd.line = r.Line();
    cmd.protocolLine = cmd.line;
    std::string payload;
    int payloadLine = cmd.line;
    if (!(r.Int("rtu", cmd.rtu, true) &&
          r.Gbk("protocol", cmd.protocol, false, &cmd.protocolLine) &&
          r.Int("kind", cmd.kind, false) && r.Int("param", cmd.param, false) &&
          r.Gbk("phone", cmd.phone, false) && r.Bool("exclusive", cmd.exclusive) &&
          r.Int("after", cmd.after, false, 0) && r.Utf8("payload", payload, false, &payloadLine) &&
          r.Gbk("desc", cmd.desc, false) && r.Int("attempts", cmd.attempts, false, 1) &&
          r.Finish())) {
        return false;
    }
    if (!qvr::link::ParseHex(payload, cmd.payload)) {
        return r.FailAt(payloadLine, "payload", "expected pairs of hex digits");
    }
    return true;
}

// Calls read for each table of an array of tables.
template <typename Record, typename ReadFn>
bool ReadArray(const toml::node& node, const std::string& section, const Text& file,
               std::vector<Record>& out, std::string& error, ReadFn read) {
    const auto* arr = node.as_array();
    if (!arr || !arr->is_array_of_tables()) {
        error =
            Describe(file, LineOf(node.source()), section, "expected [[" + section + "]] tables");
        return false;
    }
    for (const toml::node& item : *arr) {
        TableReader r(*item.as_table(), section, file, error);
        Record rec;
        if (!read(r, rec)) {
            return false;
        }
        out.push_back(std::move(rec));
    }
    return true;
}

bool ReadSections(const toml::table& root, const Text& file, RunnerConfig& cfg,
                  std::string& error) {
    for (auto&& [k, node] : root) {
        const std::string key(k.str());
        bool ok = true;
        if (key == "host") {
            if (!node.is_table()) {
                error = Describe(file, LineOf(k.source()), key, "expected a [host] table");
                return false;
            }
            TableReader r(*node.as_table(), key, file, error);
            ok = ReadHost(r, cfg.host);
        } else if (key == "ledger") {
            if (!node.is_table()) {
                error = Describe(file, LineOf(k.source()), key, "expected a [ledger] table");
                return false;
            }
            TableReader r(*node.as_table(), key, file, error);
            ok = ReadLedger(r, cfg.ledger);
        } else if (key == "logs") {
            if (!node.is_table()) {
                error = Describe(file, LineOf(k.source()), key, "expected a [logs] table");
                return false;
            }
            TableReader r(*node.as_table(), key, file, error);
            ok = ReadLogs(r, cfg.logs);
        } else if (key == "control") {
            if (!node.is_table()) {
                error = Describe(file, LineOf(k.source()), key, "expected a [control] table");
                return false;
            }
            TableReader r(*node.as_table(), key, file, error);
            ok = ReadControl(r, cfg.control);
        } else if (key == "mqtt") {
            if (!node.is_table()) {
                error = Describe(file, LineOf(k.source()), key, "expected an [mqtt] table");
                return false;
            }
            TableReader r(*node.as_table(), key, file, error);
            ok = ReadMqtt(r, cfg.mqtt);
        } else if (key == "http") {
            if (!node.is_table()) {
                error = Describe(file, LineOf(k.source()), key, "expected an [http] table");
                return false;
            }
            TableReader r(*node.as_table(), key, file, error);
            ok = ReadHttp(r, cfg.http);
        } else if (key == "port") {
            ok = ReadArray(node, key, file, cfg.ports, error, ReadPort);
        } else if (key == "channel") {
            ok = ReadArray(node, key, file, cfg.channels, error, ReadChannel);
        } else if (key == "rtu") {
            ok = ReadArray(node, key, file, cfg.rtus, error, ReadRtu);
        } else if (key == "command") {
            ok = ReadArray(node, key, file, cfg.commands, error, ReadCommand);
        } else {
            error = Describe(file, LineOf(k.source()), key, "unknown key");
            return false;
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool CheckPorts(const RunnerConfig& cfg, std::string& error) {
    std::map<int, int> seen;  // number -> line
    for (const PortConfig& p : cfg.ports) {
        auto [it, fresh] = seen.emplace(p.number, p.line);
        if (!fresh) {
            error = Describe(cfg.file, p.line, "port.number",
                             "duplicate port " + std::to_string(p.number) + " (first at line " +
                                 std::to_string(it->second) + ")");
            return false;
        }
    }
    return true;
}

constexpr int kNoRtuSource = INT_MIN;

// The RTU id whose decimal form text is exactly (as "RTU <id>" writes it), else kNoRtuSource.
int RtuIdWritten(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long id = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || id < INT_MIN || id > INT_MAX ||
        std::to_string(id) != text) {
        return kNoRtuSource;
    }
    return static_cast<int>(id);
}

int RtuSourceNamed(const std::string& source) {
    const std::string prefix = "RTU ";
    return source.rfind(prefix, 0) == 0 ? RtuIdWritten(source.substr(prefix.size())) : kNoRtuSource;
}

// The RTU whose log file this is ("RTU_7.log"), else kNoRtuSource.
int RtuOfLogFile(const std::string& file) {
    const std::string prefix = "RTU_";
    const std::string suffix = ".log";
    if (file.size() < prefix.size() + suffix.size() || file.rfind(prefix, 0) != 0 ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return kNoRtuSource;
    }
    const int id =
        RtuIdWritten(file.substr(prefix.size(), file.size() - prefix.size() - suffix.size()));
    if (id == kNoRtuSource || LogFileNameOf("RTU " + std::to_string(id)) != file) {
        return kNoRtuSource;
    }
    return id;
}

// A channel's name is the source of its log lines and names its log file, so it must print
// as one plain field, must not pass for an RTU's source ("RTU 7") or share a file, and must
// not name a Windows device (the same configuration runs on both systems).
std::string NameProblem(const Text& name) {
    if (name.empty()) {
        return "must not be empty";
    }
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return "\"" + EscapeControlBytes(GbkToUtf8(name)) +
                   "\" holds a control byte; a channel name must be printable";
        }
    }
    const std::string utf8 = GbkToUtf8(name);
    if (utf8.size() > kMaxChannelNameBytes) {
        return "is " + std::to_string(utf8.size()) + " bytes long; at most " +
               std::to_string(kMaxChannelNameBytes);
    }
    if (const int rtu = RtuSourceNamed(utf8); rtu != kNoRtuSource) {
        return "\"" + utf8 + "\" is the log source of RTU " + std::to_string(rtu);
    }
    if (IsWindowsDeviceName(utf8)) {
        return "\"" + utf8 +
               "\" is a Windows device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, with "
               "any extension): on Windows its log file would be that device";
    }
    const std::string file = LogFileNameOf(utf8);
    if (const int rtu = RtuOfLogFile(file); rtu != kNoRtuSource) {
        return "\"" + utf8 + "\" would write to " + file + ", the log file of RTU " +
               std::to_string(rtu);
    }
    return {};
}

bool CheckChannels(const RunnerConfig& cfg, std::string& error) {
    std::map<Text, int> names;
    std::map<std::string, const ChannelConfig*> files;
    std::map<Text, const ChannelConfig*> identities;
    for (const ChannelConfig& ch : cfg.channels) {
        if (const std::string problem = NameProblem(ch.name); !problem.empty()) {
            error = Describe(cfg.file, ch.nameLine, "channel.name", problem);
            return false;
        }
        auto [n, freshName] = names.emplace(ch.name, ch.nameLine);
        if (!freshName) {
            error = Describe(cfg.file, ch.nameLine, "channel.name",
                             "duplicate channel name \"" + GbkToUtf8(ch.name) +
                                 "\" (first at line " + std::to_string(n->second) + ")");
            return false;
        }
        const std::string file = LogFileNameOf(GbkToUtf8(ch.name));
        auto [f, freshFile] = files.emplace(file, &ch);
        if (!freshFile) {
            error = Describe(cfg.file, ch.nameLine, "channel.name",
                             "\"" + GbkToUtf8(ch.name) + "\" would write to " + file +
                                 ", the log file of channel \"" + GbkToUtf8(f->second->name) +
                                 "\" (line " + std::to_string(f->second->nameLine) + ")");
            return false;
        }
        auto [id, freshId] = identities.emplace(ch.Identity(), &ch);
        if (!freshId) {
            error =
                Describe(cfg.file, ch.line, "channel.port",
                         "channel \"" + GbkToUtf8(ch.name) + "\" has the same type and port as \"" +
                             GbkToUtf8(id->second->name) + "\" (" + GbkToUtf8(ch.Identity()) + ")");
            return false;
        }
        if (!cfg.FindPort(ch.port)) {
            error = Describe(cfg.file, ch.line, "channel.port",
                             "no [[port]] with number " + std::to_string(ch.port));
            return false;
        }
    }
    return true;
}

bool CheckRtus(const RunnerConfig& cfg, std::string& error) {
    std::map<int, int> ids;
    for (const RtuConfig& rtu : cfg.rtus) {
        auto [it, fresh] = ids.emplace(rtu.id, rtu.line);
        if (!fresh) {
            error = Describe(cfg.file, rtu.line, "rtu.id",
                             "duplicate RTU " + std::to_string(rtu.id) + " (first at line " +
                                 std::to_string(it->second) + ")");
            return false;
        }
        int named = 0;
        for (const ChannelConfig& ch : cfg.channels) {
            if (rtu.callset.find(ch.Identity()) != Text::npos) {
                ++named;
            }
        }
        if (named != 1) {
            error = Describe(cfg.file, rtu.line, "rtu.callset",
                             named == 0 ? "names no configured channel (expected TYPE(COMn))"
                                        : "names " + std::to_string(named) +
                                              " channels; an RTU is served by exactly one");
            return false;
        }
    }
    return true;
}

bool CheckCommands(const RunnerConfig& cfg, std::string& error) {
    for (const CommandConfig& cmd : cfg.commands) {
        bool known = false;
        for (const RtuConfig& rtu : cfg.rtus) {
            known = known || rtu.id == cmd.rtu;
        }
        if (!known) {
            error = Describe(cfg.file, cmd.line, "command.rtu",
                             "no [[rtu]] with id " + std::to_string(cmd.rtu));
            return false;
        }
    }
    return true;
}

}  // namespace

bool ParseListenAddress(const std::string& text, HttpSection& http, std::string& why) {
    std::string host = "127.0.0.1";
    std::string port = text;
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        } else if (host.find(':') != std::string::npos) {
            why = "an IPv6 address is written in brackets: \"[::1]:9464\"";
            return false;
        }
    }
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF.:-") != std::string::npos) {
        if (host != "localhost") {
            why = "expected \"ADDRESS:PORT\" with a numeric address or localhost, or a port";
            return false;
        }
    }
    char* end = nullptr;
    const long n = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || n < 0 || n > 65535) {
        why = "expected a port from 0 to 65535 after the address";
        return false;
    }
    http.host = host == "localhost" ? "127.0.0.1" : host;
    http.port = static_cast<int>(n);
    http.beyondLoopback = !(http.host.rfind("127.", 0) == 0 || http.host == "::1");
    return true;
}

Text ChannelConfig::Identity() const {
    return ChannelIdentity(type, port);
}

int ChannelConfig::DialPort() const {
    // Read by the channel's own parse, so that both name the same port.
    const ChannelSettings read = ParseChannelSettings(ChannelSettings{}, Text{}, dial);
    return read.bDialMode != 0 ? read.nDialPort : -1;
}

const PortConfig* RunnerConfig::FindPort(int number) const {
    for (const PortConfig& p : ports) {
        if (p.number == number) {
            return &p;
        }
    }
    return nullptr;
}

int RunnerConfig::ChannelOfRtu(int rtuId) const {
    return RtuChannels(*this).Of(rtuId);
}

RtuChannels::RtuChannels(const RunnerConfig& config) {
    std::vector<Text> identities;
    identities.reserve(config.channels.size());
    for (const ChannelConfig& ch : config.channels) {
        identities.push_back(ch.Identity());
    }
    for (const RtuConfig& rtu : config.rtus) {
        if (m_channelOf.count(rtu.id) != 0) {
            continue;  // an earlier definition of the id found its channel
        }
        for (std::size_t i = 0; i < identities.size(); ++i) {
            if (rtu.callset.find(identities[i]) != Text::npos) {
                m_channelOf.emplace(rtu.id, static_cast<int>(i));
                break;
            }
        }
    }
}

int RtuChannels::Of(int rtuId) const {
    const auto it = m_channelOf.find(rtuId);
    return it == m_channelOf.end() ? -1 : it->second;
}

std::string PathBesideConfig(const RunnerConfig& config, const std::string& path) {
    // Absolute as the system has it: on Windows also with a drive ("D:/data/ledger.db") or a
    // root of its own ("\\server\share\..."), and the configuration's directory ends at either
    // slash.
    const std::filesystem::path asGiven = std::filesystem::u8path(path);
    if (path.empty() || asGiven.is_absolute() || asGiven.has_root_directory()) {
        return path;
    }
    const std::string separators = {'/',
                                    static_cast<char>(std::filesystem::path::preferred_separator)};
    const std::size_t slash = config.file.find_last_of(separators);
    return slash == std::string::npos ? path : config.file.substr(0, slash + 1) + path;
}

std::string LedgerPath(const RunnerConfig& config, const char* stateDirectory) {
    const LedgerSection& ledger = config.ledger;
    if (ledger.pathGiven) {
        return PathBesideConfig(config, ledger.path);
    }
    if (!stateDirectory || !*stateDirectory) {
        return "";
    }
    // systemd gives a colon-separated list when the unit names several directories, each
    // absolute, so never a colon at index 1: there it is a Windows drive's ("C:\...", what the
    // Windows service gives).
    const std::string dirs = stateDirectory;
    return dirs.substr(0, dirs.find(':', 2)) + "/ledger.db";
}

namespace {

// A byte order mark of UTF-16 or UTF-32 (what Windows editors call "Unicode"): the file is
// text, but not in the form TOML is read in. Null for anything else.
const char* UnicodeFormOtherThanUtf8(const std::string& content) {
    const auto starts = [&content](const char* mark, std::size_t size) {
        return content.compare(0, size, mark, size) == 0;
    };
    if (starts("\xFF\xFE\x00\x00", 4) || starts("\x00\x00\xFE\xFF", 4)) {
        return "UTF-32";
    }
    if (starts("\xFF\xFE", 2) || starts("\xFE\xFF", 2)) {
        return "UTF-16 (Notepad's \"Unicode\")";
    }
    return nullptr;
}

}  // namespace

bool LoadRunnerConfig(const Text& path, RunnerConfig& out, std::string& error) {
    out = RunnerConfig{};
    out.file = path;
    error.clear();
    std::string content;
    if (!ReadConfigFile(path, content, error)) {
        return false;
    }
    if (const char* form = UnicodeFormOtherThanUtf8(content)) {
        error = EscapeControlBytes(path) + ": the file is " + form + "; save it as UTF-8";
        return false;
    }
    toml::table root;
    try {
        root = toml::parse(content, std::string_view(path));
    } catch (const toml::parse_error& e) {
        const int line = e.source().begin.line ? static_cast<int>(e.source().begin.line) : 0;
        error = Describe(path, line, "syntax", std::string(e.description()));
        return false;
    }
    return ReadSections(root, path, out, error) && CheckPorts(out, error) &&
           CheckChannels(out, error) && CheckRtus(out, error) && CheckCommands(out, error);
}

bool ReadConfigFile(const Text& path, std::string& content, std::string& error) {
    const std::string file = EscapeControlBytes(path);
    const auto cannotOpen = [&](int err) {
        error = file + ": cannot open: " + std::strerror(err);
        return false;
    };
    const auto notRegular = [&] {
        error = file + ": not a regular file";
        return false;
    };
    // Looked at before it is opened: opening a device or a FIFO may block or do something.
    if (const int kind = LookAtFile(path); kind != kRegularFile) {
        return kind == kNotRegularFile ? notRegular() : cannotOpen(kind);
    }
    // Non-blocking, and checked again once open, in case the path was swapped in between.
    const int fd = OpenForReading(path);
    if (fd < 0) {
        return cannotOpen(errno);
    }
    const bool regular = IsRegularFile(fd);
    int readError = 0;
    content.clear();
    char buf[65536];
    while (regular) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            content.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            readError = errno;
            break;
        }
    }
    close(fd);
    if (!regular) {
        return notRegular();
    }
    if (readError != 0) {
        error = file + ": cannot read: " + std::strerror(readError);
        return false;
    }
    return true;
}

bool CheckRegisteredNames(const RunnerConfig& config,
                          const std::function<bool(const Text&)>& channelTypeKnown,
                          const std::function<bool(const Text&)>& protocolKnown, std::string& error,
                          const std::string& typeHint) {
    for (const ChannelConfig& ch : config.channels) {
        if (!channelTypeKnown(ch.type)) {
            error = Describe(config.file, ch.typeLine, "channel.type",
                             "unknown channel type \"" + GbkToUtf8(ch.type) + "\"" +
                                 (typeHint.empty() ? std::string() : " (" + typeHint + ")"));
            return false;
        }
        for (const Text& p : ch.protocols) {
            if (!protocolKnown(p)) {
                error = Describe(config.file, ch.protocolsLine, "channel.protocols",
                                 "unknown protocol \"" + GbkToUtf8(p) + "\"");
                return false;
            }
        }
    }
    for (const CommandConfig& cmd : config.commands) {
        if (!protocolKnown(cmd.protocol)) {
            error = Describe(config.file, cmd.protocolLine, "command.protocol",
                             "unknown protocol \"" + GbkToUtf8(cmd.protocol) + "\"");
            return false;
        }
    }
    return true;
}

}  // namespace qvr::runner
