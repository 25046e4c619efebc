/*
 * Turns the argument words into one options value, turns that value into the request line for the
 * runner, and builds the help and version texts. Parsing first splits the "--option=value" words,
 * then reads the general options up to the verb and hands the same reader to the code for that
 * verb, which takes the remaining words. The socket option therefore has to stand before the verb.
 * The first problem ends the parse: its text goes into the caller's error string and false comes
 * back.
 */
#include "CtlOptions.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "ControlClient.h"

#ifndef QVR_VERSION
// Stands in when the build defines no version: --version then prints "qvrctl 0".
#define QVR_VERSION "0"
#endif

namespace qvr::ctl {

namespace {

using json = nlohmann::ordered_json;

// Takes a decimal number from minimum to INT_MAX and leaves out untouched on failure. The upper
// bound is what lets ParseId cast the result to int without loss.
bool ParseInt(const std::string& text, long long minimum, long long& out) {
    // An empty word would otherwise pass as 0: strtoll converts nothing and leaves end at the
    // terminating zero, which looks like a full read.
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtoll reports overflow through errno but does not clear it on success, so a value left by
    // an earlier call would make a good number fail.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < minimum || v > INT_MAX) {
        return false;
    }
    out = v;
    return true;
}

bool ParseSeconds(const std::string& text, double& out) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The word has to be used up to its end, so "5s" fails while "0.5" and "1e3" (1000 seconds)
    // pass. strtod also reads "inf" and "nan"; isfinite refuses those.
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v <= 0) {
        return false;
    }
    out = v;
    return true;
}

// Empty parts are kept: "port,,log" gives three parts and "" gives one, so ParseWatch refuses them
// as unknown kinds instead of skipping them.
std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // For the last part comma is npos, and npos - start is still at least the length that
        // remains, so substr takes the rest.
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) {
            return parts;
        }
        start = comma + 1;
    }
}

// One option of send: the word on the command line, the name of its field in the request, and how
// its value is read. Integer is stored as a JSON number and Text as a string; Flag takes no value
// and stores true.
struct SendOption {
    const char* option;
    const char* key;
    enum { Integer, Text, Flag } type;
};

// TakesValue and ParseSend both work from this table, so a new field needs a row here but no new
// parsing code; the help text is separate. --wait and --timeout are absent because they steer this
// client and must not reach the request.
constexpr SendOption kSendOptions[] = {
    {"--rtu", "rtu", SendOption::Integer},
    {"--param", "param", SendOption::Integer},
    {"--protocol", "protocol", SendOption::Text},
    {"--kind", "kind", SendOption::Integer},
    {"--phone", "phone", SendOption::Text},
    {"--payload", "payload", SendOption::Text},
    {"--desc", "desc", SendOption::Text},
    {"--exclusive", "exclusive", SendOption::Flag},
    {"--attempts", "attempts", SendOption::Integer},
    {"--ref", "ref", SendOption::Text},
};

const SendOption* FindSendOption(const std::string& arg) {
    for (const SendOption& o : kSendOptions) {
        if (arg == o.option) {
            return &o;
        }
    }
    return nullptr;
}

// Has to agree with the code that calls ArgReader::Value(). An option missing here would not be
// split at its "=", and the word after it would not be protected from splitting.
bool TakesValue(const std::string& option) {
    if (option == "--socket" || option == "--control" || option == "--timeout" ||
        option == "--events") {
        return true;
    }
    for (const SendOption& o : kSendOptions) {
        if (option == o.option) {
            return o.type != SendOption::Flag;
        }
    }
    return false;
}

// "--option=value" as the two words "--option" "value" (the GNU form), for the options that
// take a value; a word that is the value of the option before it stays as it is.
std::vector<std::string> SplitEqualsForms(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        const std::size_t eq = word.find('=');
        // Only the first "=" splits, so "--desc=a=b" gives "--desc" and "a=b". An option without a
        // value stays whole: "--wait=1" reaches ParseSend as it is and is refused there as
        // unknown.
        if (word.rfind("--", 0) == 0 && eq != std::string::npos && TakesValue(word.substr(0, eq))) {
            words.push_back(word.substr(0, eq));
            words.push_back(word.substr(eq + 1));
            continue;
        }
        words.push_back(word);
        // The value is copied without a look inside: in "--desc --ref=x" the second word is the
        // text for --desc and is not split.
        if (TakesValue(word) && i + 1 < args.size()) {
            words.push_back(args[++i]);
        }
    }
    return words;
}

// Hands out the words from left to right with no way back, so the code for a verb goes on where
// ParseCtlOptions stopped. It owns the split words, and references from Next() hold as long as the
// reader does; the error string belongs to the caller and must outlive it.
class ArgReader {
public:
    ArgReader(const std::vector<std::string>& args, std::string& error)
        : m_args(SplitEqualsForms(args)), m_error(error) {}
    bool More() const { return m_next < m_args.size(); }
    // Call only after More() returned true: the index is not checked here.
    const std::string& Next() { return m_args[m_next++]; }
    // The value after option, or false with the error.
    bool Value(const std::string& option, std::string& out) {
        // Only the end of the words counts as a missing value. A word that looks like an option is
        // taken too: "--desc --wait" makes "--wait" the description.
        if (!More()) {
            m_error = option + " needs a value";
            return false;
        }
        out = Next();
        return true;
    }
    // Returns false so that a parser can set the error and stop in one statement.
    bool Fail(const std::string& what) {
        m_error = what;
        return false;
    }

private:
    const std::vector<std::string> m_args;
    std::string& m_error;
    std::size_t m_next = 0;
};

// Collects fields in any order, a repeated option replacing its earlier value. Rules that depend
// on more than one word are checked after the loop.
bool ParseSend(ArgReader& r, CtlOptions& out) {
    while (r.More()) {
        const std::string arg = r.Next();
        if (arg == "--wait") {
            out.wait = true;
            continue;
        }
        if (arg == "--timeout") {
            std::string v;
            double secs = 0;
            if (!r.Value(arg, v)) {
                return false;
            }
            if (!ParseSeconds(v, secs)) {
                return r.Fail("--timeout " + v + ": expected a positive number of seconds");
            }
            out.timeoutSecs = secs;
            continue;
        }
        const SendOption* o = FindSendOption(arg);
        if (!o) {
            return r.Fail("send: unknown option " + arg + " (see --help)");
        }
        if (o->type == SendOption::Flag) {
            out.fields[o->key] = true;
            continue;
        }
        std::string v;
        if (!r.Value(arg, v)) {
            return false;
        }
        if (o->type == SendOption::Text) {
            out.fields[o->key] = v;
            continue;
        }
        long long n = 0;
        // The minimum is INT_MIN, so negative numbers pass this check for every integer field.
        if (!ParseInt(v, INT_MIN, n)) {
            return r.Fail(arg + " " + v + ": expected an integer");
        }
        out.fields[o->key] = n;
    }
    if (!out.fields.contains("rtu")) {
        return r.Fail("send: missing --rtu ID");
    }
    // Checked only now, so that --timeout may stand before --wait.
    if (out.timeoutSecs && !out.wait) {
        return r.Fail("--timeout is for --wait");
    }
    return true;
}

// Takes exactly one id: "command 4 5" fails at the 5. --json may come before or after the id, but
// only for command; with cancel it falls through to ParseInt and is refused as no number.
bool ParseId(ArgReader& r, const std::string& verb, CtlOptions& out) {
    bool haveId = false;
    while (r.More()) {
        const std::string arg = r.Next();
        if (arg == "--json" && out.verb == Verb::Command) {
            out.json = true;
            continue;
        }
        long long n = 0;
        if (haveId || !ParseInt(arg, 1, n)) {
            return r.Fail(verb + ": " + arg + ": expected one command id (a number from 1)");
        }
        out.id = static_cast<int>(n);
        haveId = true;
    }
    if (!haveId) {
        return r.Fail(verb + ": missing the command id");
    }
    return true;
}

// Repeated --events add up: "--events port --events dial,log" asks for three kinds. Without the
// option the list stays empty, and RequestLine then leaves the field out.
bool ParseWatch(ArgReader& r, CtlOptions& out) {
    static const char* const kKinds[] = {"outcome", "frame", "port", "dial", "log"};
    while (r.More()) {
        const std::string arg = r.Next();
        if (arg == "--json") {
            out.json = true;
            continue;
        }
        if (arg != "--events") {
            return r.Fail("watch: unknown option " + arg + " (see --help)");
        }
        std::string v;
        if (!r.Value(arg, v)) {
            return false;
        }
        for (const std::string& kind : SplitCommas(v)) {
            bool known = false;
            for (const char* k : kKinds) {
                known = known || kind == k;
            }
            if (!known) {
                return r.Fail("--events " + v + ": unknown kind \"" + kind +
                              "\" (outcome, frame, port, dial, log)");
            }
            out.events.push_back(kind);
        }
    }
    return true;
}

}  // namespace

bool ParseCtlOptions(const std::vector<std::string>& args, CtlOptions& out, std::string& error) {
    // Clears whatever an earlier parse left in out.
    out = CtlOptions{};
    ArgReader r(args, error);
    while (r.More()) {
        const std::string arg = r.Next();
        // Success without a verb: the words after this one are not looked at. A caller has to test
        // help and version before it uses the verb, which is still None.
        if (arg == "--help" || arg == "-h") {
            out.help = true;
            return true;
        }
        if (arg == "--version") {
            out.version = true;
            return true;
        }
        // --control, as qvrhost spells it, names the same place.
        if (arg == "--socket" || arg == "--control") {
            if (!r.Value(arg, out.socket)) {
                return false;
            }
            // "--socket=" yields an empty value. An empty socket in the options stands for the
            // default places, so it cannot be let through as a given path.
            if (out.socket.empty()) {
                return r.Fail(arg + " needs a path");
            }
            continue;
        }
        if (arg == "send") {
            out.verb = Verb::Send;
            return ParseSend(r, out);
        }
        if (arg == "status") {
            out.verb = Verb::Status;
            while (r.More()) {
                const std::string opt = r.Next();
                if (opt != "--json") {
                    return r.Fail("status: unknown option " + opt + " (see --help)");
                }
                out.json = true;
            }
            return true;
        }
        if (arg == "command" || arg == "cancel") {
            // ParseId looks at out.verb to decide whether --json is allowed, so the verb is set
            // before the call.
            out.verb = arg == "command" ? Verb::Command : Verb::Cancel;
            return ParseId(r, arg, out);
        }
        if (arg == "watch") {
            out.verb = Verb::Watch;
            return ParseWatch(r, out);
        }
        return r.Fail("unknown command or option " + arg + " (see --help)");
    }
    // Reached with no words at all, or when only socket options were given.
    return r.Fail("missing a command: send, status, command, cancel or watch (see --help)");
}

std::string CtlVersion() {
    return std::string("qvrctl ") + QVR_VERSION + "\n";
}

// The result is a single line without its newline: dump without indentation adds none, and a line
// break inside a string is escaped as \n.
std::string RequestLine(const CtlOptions& o) {
    json j;
    switch (o.verb) {
        case Verb::Send:
            j["request"] = "send";
            // Adds the fields after "request". No key in kSendOptions is named "request", so the
            // line above cannot be overwritten; keep it so for new rows.
            j.update(o.fields);
            break;
        case Verb::Status:
            j["request"] = "status";
            break;
        case Verb::Command:
        case Verb::Cancel:
            j["request"] = o.verb == Verb::Command ? "command" : "cancel";
            j["id"] = o.id;
            break;
        case Verb::Watch:
            j["request"] = "watch";
            if (!o.events.empty()) {
                j["events"] = o.events;
            }
            break;
        // Without a verb j stays null and the line would read "null"; a parse that succeeds
        // without help or version has set one.
        case Verb::None:
            break;
    }
    // Arguments may hold bytes that are not UTF-8. They become U+FFFD here, where the default
    // handler would throw.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string CtlUsage() {
    std::string text =
        R"(Usage: qvrctl [--socket PATH] send --rtu ID [--param N] [--protocol NAME] [--phone TEXT]
                  [--kind N] [--payload HEX] [--desc TEXT] [--exclusive] [--attempts N]
                  [--ref REF] [--wait [--timeout S]]
       qvrctl [--socket PATH] status [--json]
       qvrctl [--socket PATH] command ID [--json]
       qvrctl [--socket PATH] cancel ID
       qvrctl [--socket PATH] watch [--events KIND,...] [--json]
       qvrctl --help | --version

Options take their value as "--option VALUE" or "--option=VALUE".

@PLACE@
  send     a command, with the fields of a [[command]] table of the configuration
           (protocol LINK, kind 6, param 0, 3 attempts unless given); checked by the
           runner as the configuration is. Prints the command's id. With --wait, waits
           for its outcome and prints it; --timeout S gives up after S seconds.
           --ref REF names the command: the same REF sent again within 10 minutes
           (after a lost answer, say) gives the first one's id, and no new command.
  status   the channels, the RTUs and the commands without an outcome, as tables.
  command  where a command stands: waiting, pending, sent (attempts so far) or its
           outcome, with its times.
  cancel   takes back a command that was not sent yet (outcome "cancelled").
  watch    events as they happen, one line each: outcome, frame, port, dial, log
           (all of them unless --events names some). Runs until interrupted.
  --json   the runner's JSON lines as they come.

Exit status: 0 done (with --wait: answered); 1 refused by the runner, or not answered;
2 bad usage; 3 the runner cannot be reached (the message names the paths tried).
)";
    // The place of the runner is this system's own: a socket's path, a pipe's name.
    const std::string synopsis = "[--socket PATH]";
    // The search goes on behind the inserted text, so it ends even if that text contains the words
    // searched for.
    for (std::size_t at = text.find(synopsis); at != std::string::npos;
         at = text.find(synopsis, at)) {
        text.replace(at, synopsis.size(), ControlPlaceSynopsis());
        at += std::string(ControlPlaceSynopsis()).size();
    }
    // 7 is the length of "@PLACE@". The marker has to stay in the text above: replace at npos
    // throws.
    text.replace(text.find("@PLACE@"), 7, ControlPlaceHelp());
    return text;
}

}  // namespace qvr::ctl
