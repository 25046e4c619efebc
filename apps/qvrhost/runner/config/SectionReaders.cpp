/*
 * Turns the parsed configuration into the fields of RunnerConfig, one reader function per section.
 * ReadSections picks the reader by key; ReadTable or ReadArray checks the node's shape, wraps it
 * in a TableReader and calls the reader. A reader takes its keys in one chain that ends in Finish,
 * and only then checks what needs more than a type and a minimum. Keys absent from the file leave
 * the defaults of their struct.
 */
#include "config/SectionReaders.h"

#include <utility>

#include "config/BrokerNames.h"
#include "config/ConfigErrorLine.h"
#include "config/ListenAddress.h"
#include "config/TableReader.h"
#include "link/HexText.h"

namespace qvr::runner {

namespace {

// Each reader below says whether its table was read whole; what stopped it is kept by the
// TableReader.
bool ReadHost(TableReader& r, HostSection& host) {
    // && stops at the first failure, so Finish runs only after both keys were taken, and a key
    // left unread because of an error is not called unknown.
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
    // An absent path and path = "" leave the same empty string; only Has tells them apart.
    ledger.pathGiven = ok && r.Has("path");
    return ok;
}

// [logs]: max_size as a size text ("10M") or a number of bytes, keep as a count.
bool ReadLogs(TableReader& r, LogsSection& logs) {
    logs.line = r.Line();
    int sizeLine = logs.line;
    std::string sizeText;
    // A bare number is turned back into text so that both spellings end in ParseLogSize: max_size
    // = 4096 becomes "4096". IsInteger only looks; either branch takes the key, so Finish does not
    // call it unknown.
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
    // Int checks a minimum and the range of int, so the upper limit is checked here.
    if (logs.keep > kMaxLogKeep) {
        return r.FailAt(keepLine, "keep",
                        "value " + std::to_string(logs.keep) + " out of range (at most " +
                            std::to_string(kMaxLogKeep) + ")");
    }
    // Without the key there is no text to parse, and logs.maxSize keeps its default.
    if (!r.Has("max_size")) {
        return true;
    }
    const Result<std::uint64_t> size = ParseLogSize(sizeText);
    if (!size) {
        return r.FailAt(sizeLine, "max_size", size.error());
    }
    logs.maxSize = size.value();
    return true;
}

bool ReadControl(TableReader& r, ControlSection& control) {
    // Each line starts as the table's and is replaced when its key is found. They are stored in
    // the section, so they outlast this reader.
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

// listen is the one required key: an [http] table without it is refused. It is parsed after the
// chain, so an unknown key is reported before a bad address.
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
    const Result<ListenAddress> address = ParseListenAddress(http.listen);
    if (!address) {
        return r.FailAt(http.listenLine, "listen", address.error());
    }
    http.host = address->host;
    http.port = address->port;
    http.beyondLoopback = address->beyondLoopback;
    // True when exactly one of the two is empty. cert_file = "a.pem" alone gives false != true,
    // and the error names cert_file, the key that is there; key_file alone is named in the same
    // way.
    if (http.certFile.empty() != http.keyFile.empty()) {
        return r.FailAt(certLine, http.certFile.empty() ? "key_file" : "cert_file",
                        "cert_file and key_file go together");
    }
    // HTTP Basic credentials are written user:password and split at the first colon, so the name
    // "a:b" would be read as the user "a".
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
    const Result<BrokerAddress> address = ParseBrokerUrl(mqtt.broker);
    if (!address) {
        return r.FailAt(brokerLine, "broker", address.error());
    }
    // tls comes from the URL, so this has to precede the ca_file check below, which reads it.
    mqtt.host = address->host;
    mqtt.port = address->port;
    mqtt.tls = address->tls;
    // MQTT has the service levels 0 to 2; Int has already refused anything below 0.
    if (mqtt.qos > 2) {
        return r.FailAt(qosLine, "qos", "expected 0, 1 or 2");
    }
    // Without the key clientId stays empty and is not checked, whereas a written client_id = ""
    // still goes through CheckClientId.
    if (r.Has("client_id")) {
        if (const Result<> fit = CheckClientId(mqtt.clientId); !fit) {
            return r.FailAt(idLine, "client_id", fit.error());
        }
    }
    if (r.Has("topic_prefix")) {
        if (const Result<> fit = CheckTopicPrefix(mqtt.topicPrefix); !fit) {
            return r.FailAt(prefixLine, "topic_prefix", fit.error());
        }
    }
    // MQTT 3.1.1 allows no password without a user name. password_file = "" without a username
    // passes this check and is refused by the next one as empty.
    if (!mqtt.passwordFile.empty() && mqtt.username.empty()) {
        return r.FailAt(passwordLine, "password_file", "a password needs a username");
    }
    if (r.Has("password_file") && mqtt.passwordFile.empty()) {
        return r.FailAt(passwordLine, "password_file", "must not be empty");
    }
    // Has decides, not the text, so even ca_file = "" is refused for a broker without TLS.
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
    // Read into locals because ParseSerialSettings judges the three together; a port that gives
    // none of them is checked as 9600, "8N1", without low latency.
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

// Absent keys keep both their default and the table's line: a channel without type stays
// GPRS_SERIAL, and an error about it can still name a line.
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
    // id has no minimum, so a negative one is accepted; address must be 0 or more, and its upper
    // bound is checked after the chain.
    if (!(r.Int("id", rtu.id, true) && r.Int("address", rtu.address, true, 0) &&
          r.Gbk("callset", rtu.callset, true) && r.Gbk("phone", rtu.phone, false) && r.Finish())) {
        return false;
    }
    // phone = "" counts as given, which the text alone could not tell from an absent key.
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
Result<> ReadArray(const toml::node& node, const std::string& section, const Text& file,
                   std::vector<Record>& out, ReadFn read) {
    // as_array gives null for a plain [port] table, and toml++ does not count an empty array as
    // one of tables, so port = [] is refused too. This check is what makes the as_table
    // dereference below valid for each item.
    const auto* arr = node.as_array();
    if (!arr || !arr->is_array_of_tables()) {
        return Failure{ConfigErrorLine(file, LineOf(node.source()), section,
                                       "expected [[" + section + "]] tables")};
    }
    for (const toml::node& item : *arr) {
        TableReader r(*item.as_table(), section, file);
        // A fresh record for each table, so nothing set by one [[port]] carries over to the next.
        // It joins out only when read whole; records before a failing one stay there.
        Record rec;
        if (!read(r, rec)) {
            return r.Outcome();
        }
        out.push_back(std::move(rec));
    }
    return {};
}

// Reads one of the single tables; article is how its name is spoken ("a", "an").
template <typename Section, typename ReadFn>
Result<> ReadTable(const toml::key& key, const toml::node& node, const char* article,
                   const Text& file, Section& out, ReadFn read) {
    const std::string name(key.str());
    if (!node.is_table()) {
        return Failure{
            ConfigErrorLine(file, LineOf(key.source()), name,
                            std::string("expected ") + article + " [" + name + "] table")};
    }
    TableReader r(*node.as_table(), name, file);
    // A reader that returns false must have kept an error: otherwise Outcome would come back as
    // success and ReadSections would go on.
    return read(r, out) ? Result<>() : r.Outcome();
}

}  // namespace

// Stops at the first failing section and leaves in cfg what was read until then. toml++ walks a
// table in key order, not file order: with errors in both [mqtt] and [[channel]], the channel's is
// reported, even if [mqtt] stands first.
Result<> ReadSections(const toml::table& root, const Text& file, RunnerConfig& cfg) {
    for (auto&& [k, node] : root) {
        const std::string key(k.str());
        Result<> read;
        if (key == "host") {
            read = ReadTable(k, node, "a", file, cfg.host, ReadHost);
        } else if (key == "ledger") {
            read = ReadTable(k, node, "a", file, cfg.ledger, ReadLedger);
        } else if (key == "logs") {
            read = ReadTable(k, node, "a", file, cfg.logs, ReadLogs);
        } else if (key == "control") {
            read = ReadTable(k, node, "a", file, cfg.control, ReadControl);
        } else if (key == "mqtt") {
            read = ReadTable(k, node, "an", file, cfg.mqtt, ReadMqtt);
        } else if (key == "http") {
            read = ReadTable(k, node, "an", file, cfg.http, ReadHttp);
        } else if (key == "port") {
            read = ReadArray(node, key, file, cfg.ports, ReadPort);
        } else if (key == "channel") {
            read = ReadArray(node, key, file, cfg.channels, ReadChannel);
        } else if (key == "rtu") {
            read = ReadArray(node, key, file, cfg.rtus, ReadRtu);
        } else if (key == "command") {
            read = ReadArray(node, key, file, cfg.commands, ReadCommand);
        } else {
            // An unknown section is an error, so a misspelt [htpp] does not silently leave the
            // endpoint off.
            return Failure{ConfigErrorLine(file, LineOf(k.source()), key, "unknown key")};
        }
        if (!read) {
            return read;
        }
    }
    return {};
}

}  // namespace qvr::runner
