/*
 * Walks a parsed configuration and stops at the first broken rule, returning it as one error line
 * with the file, line and key at fault. CheckCrossReferences runs the checks in turn on ports,
 * channels, RTUs and commands. NumbersMet finds repeated port numbers and RTU ids, while channels
 * are compared by name, log file and identity. CheckChannelName judges one name alone and gives no
 * location, which CheckChannels adds. CheckRegisteredNames runs apart from these, asking its
 * caller's two functions whether a channel type or protocol is known.
 */
#include "config/ConfigCrossChecks.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

#include "config/ConfigErrorLine.h"
#include "core/DeviceNames.h"
#include "core/LogFileName.h"
#include "core/TextCodec.h"

namespace qvr::runner {

namespace {

// The numbers of one kind of record met so far ([[port]] numbers, [[rtu]] ids), each with the
// line that gave it first.
class NumbersMet {
public:
    // Keeps a reference and two bare pointers, so the configuration and both strings must outlive
    // the object; the checks below pass their own argument and string literals.
    NumbersMet(const RunnerConfig& cfg, const char* key, const char* what)
        : m_cfg(cfg), m_key(key), m_what(what) {}

    // Notes the number of the record at line; "duplicate WHAT N (first at line L)" at the
    // record's key when an earlier record had it.
    Result<> Note(int number, int line) {
        const auto [first, fresh] = m_lines.emplace(number, line);
        if (fresh) {
            return {};
        }
        return Failure{ConfigErrorLine(m_cfg.file, line, m_key,
                                       "duplicate " + std::string(m_what) + " " +
                                           std::to_string(number) + " (first at line " +
                                           std::to_string(first->second) + ")")};
    }

private:
    const RunnerConfig& m_cfg;
    const char* m_key;
    const char* m_what;
    std::map<int, int> m_lines;  // number -> line
};

Result<> CheckPorts(const RunnerConfig& cfg) {
    NumbersMet numbers(cfg, "port.number", "port");
    for (const PortConfig& p : cfg.ports) {
        if (Result<> unique = numbers.Note(p.number, p.line); !unique) {
            return unique;
        }
    }
    return {};
}

// -1 would not do as the mark for "none", since RtuIdWritten accepts negative ids.
constexpr int kNoRtuSource = INT_MIN;

// The RTU id whose decimal form text is exactly (as "RTU <id>" writes it), else kNoRtuSource.
int RtuIdWritten(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long id = std::strtol(text.c_str(), &end, 10);
    // strtol skips leading blanks and takes a plus sign or leading zeros. Converting back and
    // comparing refuses those: "7" gives 7, but "07", "+7" and " 7" give none. Where long is wider
    // than int, the range test keeps the cast below from changing the number.
    if (text.empty() || *end != '\0' || errno != 0 || id < INT_MIN || id > INT_MAX ||
        std::to_string(id) != text) {
        return kNoRtuSource;
    }
    return static_cast<int>(id);
}

// "RTU 12" leaves "12" and gives 12, while "RTU 12a" and "RTU " give none. rfind from position 0
// can match only at the start of the text.
int RtuSourceNamed(const std::string& source) {
    const std::string prefix = "RTU ";
    return source.rfind(prefix, 0) == 0 ? RtuIdWritten(source.substr(prefix.size())) : kNoRtuSource;
}

// The RTU whose log file this is ("RTU_7.log"), else kNoRtuSource.
int RtuOfLogFile(const std::string& file) {
    const std::string prefix = "RTU_";
    const std::string suffix = ".log";
    // The length is tested first because the subtractions are unsigned and would wrap on a shorter
    // name. "RTU_.log" passes with its 8 characters but leaves no digits, which RtuIdWritten
    // refuses.
    if (file.size() < prefix.size() + suffix.size() || file.rfind(prefix, 0) != 0 ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return kNoRtuSource;
    }
    const int id =
        RtuIdWritten(file.substr(prefix.size(), file.size() - prefix.size() - suffix.size()));
    // The id is turned back into a file name by LogFileNameOf, which also names the channels'
    // files, so a name merely shaped like an RTU's log does not count as one.
    if (id == kNoRtuSource || LogFileNameOf("RTU " + std::to_string(id)) != file) {
        return kNoRtuSource;
    }
    return id;
}

// Each channel goes through its tests in a fixed order, so of several faults in one channel the
// earliest test's is told. The maps hold pointers into cfg.channels, which stay valid because the
// list is not changed meanwhile.
Result<> CheckChannels(const RunnerConfig& cfg) {
    std::map<Text, int> names;
    std::map<std::string, const ChannelConfig*> files;
    std::map<Text, const ChannelConfig*> identities;
    for (const ChannelConfig& ch : cfg.channels) {
        if (const Result<> fit = CheckChannelName(ch.name); !fit) {
            return Failure{ConfigErrorLine(cfg.file, ch.nameLine, "channel.name", fit.error())};
        }
        auto [n, freshName] = names.emplace(ch.name, ch.nameLine);
        if (!freshName) {
            return Failure{ConfigErrorLine(cfg.file, ch.nameLine, "channel.name",
                                           "duplicate channel name \"" + GbkToUtf8(ch.name) +
                                               "\" (first at line " + std::to_string(n->second) +
                                               ")")};
        }
        // Different names may lead to the same file name, so unique names alone do not keep two
        // channels out of one log.
        const std::string file = LogFileNameOf(GbkToUtf8(ch.name));
        auto [f, freshFile] = files.emplace(file, &ch);
        if (!freshFile) {
            return Failure{ConfigErrorLine(cfg.file, ch.nameLine, "channel.name",
                                           "\"" + GbkToUtf8(ch.name) + "\" would write to " + file +
                                               ", the log file of channel \"" +
                                               GbkToUtf8(f->second->name) + "\" (line " +
                                               std::to_string(f->second->nameLine) + ")")};
        }
        // CheckRtus looks for this identity in an RTU's callset, where two channels sharing it
        // could not be told apart.
        auto [id, freshId] = identities.emplace(ch.Identity(), &ch);
        if (!freshId) {
            return Failure{ConfigErrorLine(
                cfg.file, ch.line, "channel.port",
                "channel \"" + GbkToUtf8(ch.name) + "\" has the same type and port as \"" +
                    GbkToUtf8(id->second->name) + "\" (" + GbkToUtf8(ch.Identity()) + ")")};
        }
        if (!cfg.FindPort(ch.port)) {
            return Failure{ConfigErrorLine(cfg.file, ch.line, "channel.port",
                                           "no [[port]] with number " + std::to_string(ch.port))};
        }
    }
    return {};
}

Result<> CheckRtus(const RunnerConfig& cfg) {
    NumbersMet ids(cfg, "rtu.id", "RTU");
    for (const RtuConfig& rtu : cfg.rtus) {
        if (Result<> unique = ids.Note(rtu.id, rtu.line); !unique) {
            return unique;
        }
        int named = 0;
        for (const ChannelConfig& ch : cfg.channels) {
            // A channel adds at most 1, however often the callset repeats its identity. This
            // relies on CheckChannels having passed: two channels of one identity would make a
            // callset that names it once count 2.
            if (rtu.callset.find(ch.Identity()) != Text::npos) {
                ++named;
            }
        }
        // RtuChannels takes the first channel that matches, so demanding exactly one keeps the
        // RTU's channel from depending on the order of the channels.
        if (named != 1) {
            return Failure{ConfigErrorLine(cfg.file, rtu.line, "rtu.callset",
                                           named == 0
                                               ? "names no configured channel (expected TYPE(COMn))"
                                               : "names " + std::to_string(named) +
                                                     " channels; an RTU is served by exactly one")};
        }
    }
    return {};
}

Result<> CheckCommands(const RunnerConfig& cfg) {
    for (const CommandConfig& cmd : cfg.commands) {
        // Stays false when no RTU is configured, so the first command then fails. With RTUs 1 and
        // 2, a command for RTU 9 is refused at the command's own line.
        bool known = false;
        for (const RtuConfig& rtu : cfg.rtus) {
            known = known || rtu.id == cmd.rtu;
        }
        if (!known) {
            return Failure{ConfigErrorLine(cfg.file, cmd.line, "command.rtu",
                                           "no [[rtu]] with id " + std::to_string(cmd.rtu))};
        }
    }
    return {};
}

}  // namespace

// Control bytes are looked for before the tests whose messages quote the name unescaped. The
// length test then comes before the name is compared with RTU sources, device names and log files.
Result<> CheckChannelName(const Text& name) {
    if (name.empty()) {
        return Failure{"must not be empty"};
    }
    for (const char c : name) {
        // Where char is signed, the bytes of a Chinese character are negative and would fall below
        // 0x20 without this cast. Testing byte by byte is sound in GBK, as the second byte of a
        // pair starts at 0x40 and is not 0x7F.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return Failure{"\"" + EscapeControlBytes(GbkToUtf8(name)) +
                           "\" holds a control byte; a channel name must be printable"};
        }
    }
    const std::string utf8 = GbkToUtf8(name);
    // The limit counts UTF-8 bytes, not characters or GBK bytes: a common Chinese character takes
    // 2 bytes in GBK but 3 here.
    if (utf8.size() > kMaxChannelNameBytes) {
        return Failure{"is " + std::to_string(utf8.size()) + " bytes long; at most " +
                       std::to_string(kMaxChannelNameBytes)};
    }
    if (const int rtu = RtuSourceNamed(utf8); rtu != kNoRtuSource) {
        return Failure{"\"" + utf8 + "\" is the log source of RTU " + std::to_string(rtu)};
    }
    if (IsWindowsDeviceName(utf8)) {
        return Failure{
            "\"" + utf8 +
            "\" is a Windows device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, with "
            "any extension): on Windows its log file would be that device"};
    }
    // A name that is no RTU source itself can still lead to an RTU's file, so the resulting file
    // name is tested too.
    const std::string file = LogFileNameOf(utf8);
    if (const int rtu = RtuOfLogFile(file); rtu != kNoRtuSource) {
        return Failure{"\"" + utf8 + "\" would write to " + file + ", the log file of RTU " +
                       std::to_string(rtu)};
    }
    return {};
}

Result<> CheckCrossReferences(const RunnerConfig& config) {
    // The order matters: CheckRtus counts on the unique identities that CheckChannels has
    // established.
    for (const auto check : {CheckPorts, CheckChannels, CheckRtus, CheckCommands}) {
        if (Result<> checked = check(config); !checked) {
            return checked;
        }
    }
    return {};
}

// A channel's type is asked about before its protocols, and commands come after all channels. An
// empty protocol list passes, and the two functions must be callable, as they are used without a
// test.
Result<> CheckRegisteredNames(const RunnerConfig& config,
                              const std::function<bool(const Text&)>& channelTypeKnown,
                              const std::function<bool(const Text&)>& protocolKnown,
                              const std::string& typeHint) {
    for (const ChannelConfig& ch : config.channels) {
        if (!channelTypeKnown(ch.type)) {
            return Failure{
                ConfigErrorLine(config.file, ch.typeLine, "channel.type",
                                "unknown channel type \"" + GbkToUtf8(ch.type) + "\"" +
                                    (typeHint.empty() ? std::string() : " (" + typeHint + ")"))};
        }
        for (const Text& p : ch.protocols) {
            if (!protocolKnown(p)) {
                return Failure{ConfigErrorLine(config.file, ch.protocolsLine, "channel.protocols",
                                               "unknown protocol \"" + GbkToUtf8(p) + "\"")};
            }
        }
    }
    for (const CommandConfig& cmd : config.commands) {
        if (!protocolKnown(cmd.protocol)) {
            return Failure{ConfigErrorLine(config.file, cmd.protocolLine, "command.protocol",
                                           "unknown protocol \"" + GbkToUtf8(cmd.protocol) + "\"")};
        }
    }
    return {};
}

}  // namespace qvr::runner
