/*
 * Sorts each line of the demo's output into a kind by its text, and prints that kind's explanation
 * below the first line that has it. Narrate is the entry: KindOfLine hands the line to one of
 * three classifiers, chosen by where the line came from, and ExplainKind looks the resulting key
 * up in one fixed table. The classifiers are chains of text tests in which the first match wins,
 * so where two tests can match one line, their order decides. The keys they return must be spelt
 * as in the table, since a key with no entry prints no explanation. The only state is the
 * narrator's set of kinds already seen; the rest depends on its arguments alone.
 */
#include "DemoNarrator.h"

#include <map>
#include <regex>

namespace qvr::runner {

namespace {

// The tag column: a tag of up to 10 characters is filled up to 11, so the lines of all such tags
// start in the same column.
constexpr std::size_t kTagWidth = 10;
constexpr char kIndent[] = "             | ";
// Limits the words of an explanation line only; kIndent comes on top of it.
constexpr std::size_t kWrapWidth = 78;

// The system's texts as the runner prints them: converted from GBK to UTF-8.
// "...失败!"
constexpr char kFailedSuffix[] = "...\xE5\xA4\xB1\xE8\xB4\xA5!";
// "开始拨号..."
constexpr char kDialStarted[] = "\xE5\xBC\x80\xE5\xA7\x8B\xE6\x8B\xA8\xE5\x8F\xB7...";
// "拨号端口不存在"
constexpr char kNoDialPort[] =
    "\xE6\x8B\xA8\xE5\x8F\xB7\xE7\xAB\xAF\xE5\x8F\xA3\xE4\xB8\x8D\xE5\xAD\x98\xE5\x9C\xA8";

// compare() clips the range to the text's length, so a text shorter than head compares unequal and
// needs no length check.
bool StartsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The length test has to come first: with a tail longer than the text the subtraction would wrap
// round, and compare() would throw for a position past the end.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// "YYYY-MM-DD HH:MM:SS SOURCE: TEXT" -> SOURCE and TEXT.
bool SplitLogLine(const std::string& line, std::string& source, std::string& text) {
    // Compiled once, on the first call. The source ends at the first colon after the time, so
    // later colons stay in the text: "RTU 1: LINK command: x" after the time gives "RTU 1" and
    // "LINK command: x".
    static const std::regex pattern(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ([^:]+): (.*)$)");
    std::smatch m;
    // On a mismatch source and text keep what the caller had in them; use them only after true.
    if (!std::regex_match(line, m, pattern)) {
        return false;
    }
    source = m[1];
    text = m[2];
    return true;
}

// Accepts pairs of upper-case digits with exactly one blank between them: "4F 4B" passes, while
// "4f 4b", "4F4B", a trailing blank and the empty text do not.
bool IsHexBytes(const std::string& text) {
    static const std::regex pattern(R"(^[0-9A-F]{2}( [0-9A-F]{2})*$)");
    return std::regex_match(text, pattern);
}

std::string KindOfChannelText(const std::string& text) {
    // Tested before the rest because a text can both begin like a started dial and end in the
    // failure suffix; such a line must count as a failure.
    if (EndsWith(text, kFailedSuffix)) {
        return "write-failed";
    }
    if (text == "send wakeup stream") {
        return "wakeup";
    }
    if (StartsWith(text, kDialStarted)) {
        return "dial-started";
    }
    if (text == kNoDialPort) {
        return "no-dial-port";
    }
    // A prefix test, as a modem may add the line speed ("CONNECT 9600"); the other result codes
    // must match as a whole.
    if (StartsWith(text, "CONNECT")) {
        return "modem-connect";
    }
    if (text == "BUSY") {
        return "modem-busy";
    }
    if (text == "OK") {
        return "modem-ok";
    }
    if (text == "NO CARRIER" || text == "NO DIALTONE" || text == "NO ANSWER" || text == "ERROR") {
        return "modem-other";
    }
    // In a channel's log a line of bare hex is a frame going out. KindOfHostLog gives the same
    // text another kind when an RTU is the source.
    if (IsHexBytes(text)) {
        return "frame-out";
    }
    return "";
}

std::string KindOfHostLog(const std::string& line) {
    std::string source;
    std::string text;
    if (!SplitLogLine(line, source, text)) {
        return "";
    }
    // The source decides how the text is read: "RTU 2" with "4F 4B" is a frame that came in, and
    // the same bytes under a channel's name are a frame that went out. RTU lines never reach
    // KindOfChannelText.
    if (StartsWith(source, "RTU ")) {
        if (EndsWith(text, kFailedSuffix)) {
            return "write-failed";
        }
        if (StartsWith(text, "LINK command")) {
            return "rtu-command";
        }
        return IsHexBytes(text) ? "rtu-frame-in" : "";
    }
    return KindOfChannelText(text);
}

// Most tests look for the message anywhere in the line, so text in front of "qvrhost:" does no
// harm.
std::string KindOfRunnerLine(const std::string& line) {
    if (Contains(line, "qvrhost: loaded plug-in")) {
        return "plugin-loaded";
    }
    if (Contains(line, "qvrhost: started ")) {
        return "started";
    }
    if (Contains(line, "qvrhost: at exit: ")) {
        return "at-exit";
    }
    // Must stay ahead of the plain "qvrhost: command " test below, which matches these lines too
    // and would call them settled.
    if (Contains(line, "qvrhost: command ") && Contains(line, ") submitted by ")) {
        return "submitted";
    }
    if (Contains(line, "qvrhost: control socket ")) {
        return "control-socket";
    }
    // Takes every command line that was not a submission, whatever outcome it tells.
    if (Contains(line, "qvrhost: command ")) {
        return "settled";
    }
    if (Contains(line, "qvrhost: port ") && Contains(line, " lost: ")) {
        return "port-lost";
    }
    if (Contains(line, "qvrhost: port ") && EndsWith(line, " reopened")) {
        return "port-reopened";
    }
    // The loosest test of the chain, one word anywhere in the line. It stands after the command
    // and port tests so that a line of those with this word in its reason keeps its own kind.
    if (Contains(line, "stopping")) {
        return "stopping";
    }
    if (StartsWith(line, "channel ") && Contains(line, "bytes-in")) {
        return "status-table";
    }
    if (EndsWith(line, "qvrhost: stopped")) {
        return "stopped";
    }
    return "";
}

// Handles lines about the line and the modem by their prefix first, then strips "RTU <number> "
// and sorts the rest by what happened to that RTU.
std::string KindOfSimLine(const std::string& line) {
    static const std::regex rtuEvent(R"(^RTU \d+ (.*)$)");
    // The slash matters: it lets a published modem path through, while "MODEM hung up" goes on to
    // its own test.
    if (StartsWith(line, "LINK ") || StartsWith(line, "MODEM /")) {
        return "sim-published";
    }
    // The more special prefix comes first; "RX link " matches junk lines as well.
    if (StartsWith(line, "RX link junk")) {
        return "sim-rx-junk";
    }
    if (StartsWith(line, "RX link ")) {
        return "sim-rx-link";
    }
    if (StartsWith(line, "TX link ")) {
        return "sim-tx-link";
    }
    if (StartsWith(line, "RX modem ")) {
        return "sim-rx-modem";
    }
    if (StartsWith(line, "TX modem ")) {
        return "sim-tx-modem";
    }
    if (line == "MODEM hung up") {
        return "sim-hung-up";
    }
    std::smatch m;
    if (!std::regex_match(line, m, rtuEvent)) {
        return "";
    }
    // What is left after the RTU's number: "RTU 3 woken up" gives "woken up", so one explanation
    // serves every RTU.
    const std::string what = m[1];
    if (what == "woken up") {
        return "sim-woken";
    }
    if (StartsWith(what, "wake-up stream")) {
        return "sim-wakeup-awake";
    }
    if (StartsWith(what, "command ")) {
        return "sim-command";
    }
    if (StartsWith(what, "acknowledgement")) {
        return "sim-ack";
    }
    if (StartsWith(what, "connected by dial")) {
        return "sim-connected";
    }
    if (StartsWith(what, "asleep")) {
        return "sim-asleep";
    }
    return "";
}

// Built on the first call and kept until the program ends, so the returned reference and iterators
// into it stay valid. The texts quote settings of the demo's configuration as plain words (ACTIVE
// 1, reply_timeout 3, hangup_after 4); when kConfigTemplate changes, they have to be changed by
// hand.
const std::map<std::string, std::string>& Explanations() {
    static const std::map<std::string, std::string> texts{
        {"plugin-loaded",
         "The runner loaded the channel plug-in the way a host does (dlopen, then QVRLibInit); "
         "it registered the channel type GPRS_SERIAL."},
        {"control-socket",
         "The runner's control socket: qvrctl, and this demo, send commands, ask for the "
         "status and follow events through it while the runner runs."},
        {"submitted",
         "The demo sent this command over the control socket, as \"qvrctl send\" would; it "
         "entered its channel's pending list at once. The runner notes who sent it (the peer's "
         "uid, gid and pid). The demo learns each outcome from the socket's outcome events."},
        {"started",
         "One channel object per configured channel, each on its own thread. A command enters "
         "its channel's pending list when its time comes."},
        {"sim-published",
         "A simulator published a pseudo-terminal at this path; a [[port]] of the demo's "
         "configuration points at it, as it would at /dev/ttyUSB0."},
        {"wakeup",
         "Direct mode: the channel has not heard from this RTU for SLEEP seconds (here: never), "
         "so it first writes the wake-up stream 10 01 <text address> 2F 30..38 10 03. The "
         "command waits ACTIVE seconds (here 1) before it goes out."},
        {"sim-rx-link",
         "What the simulator received on its line, in hex, one frame a line, as it stood on "
         "the line (0x10 doubled inside the body)."},
        {"sim-woken", "A sleeping RTU saw the wake-up stream with its own text address."},
        {"sim-wakeup-awake",
         "This RTU was awake already; the channel cannot know that, since it never heard "
         "from it, so it woke it all the same."},
        {"frame-out",
         "A command frame went out: 10 01, the address (the text address in direct mode, the "
         "RTU's two-byte address low byte first in dial mode), 2F, the payload, 10 03. The "
         "text is the payload in hex, as the LINK protocol describes it."},
        {"rtu-command", "The same command in the RTU's own log."},
        {"sim-command", "An awake RTU took the command frame and answers it."},
        {"sim-tx-link",
         "The simulated RTU wrote a frame: 10 01, its two-byte address (low byte first), 2F, "
         "its reply payload (4F 4B, \"OK\"), 10 03."},
        {"rtu-frame-in",
         "A frame from this RTU arrived; the LINK protocol handled it (payload in hex) and had "
         "the channel write the acknowledgement frame 10 01 addr-lo addr-hi 2F 06 10 03. The "
         "RTU's oldest sent command now counts as answered."},
        {"sim-ack", "The RTU received that acknowledgement frame (counted in the summary)."},
        {"settled",
         "The host settled a command: answered (its RTU answered), unanswered (no answer "
         "within reply_timeout, here 3 s) or given up (failed as often as it may). Every "
         "command ends with exactly one outcome."},
        {"dial-started",
         "Dial mode: the RTU is not connected (no contact for 40 s), so the channel handed the "
         "dial text ATDT<number>\\r to its dial port. Its commands now wait until the RTU "
         "speaks, or at most the fixed 22 s connection time."},
        {"sim-rx-modem",
         "The simulated modem received a command line: a dial text, or the runner ending a "
         "call (\"+++\", then ATH)."},
        {"sim-tx-modem", "The modem's result code, as a V.250 modem answers."},
        {"modem-busy",
         "The modem's result code, read back by the runner: the number was busy. The channel "
         "does not read the modem's answers; it will write the command all the same once the "
         "22 s have passed, into a line where nobody listens."},
        {"modem-connect",
         "The modem's result code: the call is up, and the RTU is on the dial-mode channel's "
         "line."},
        {"sim-connected",
         "The dialled RTU speaks first. That contact lets the channel send its command at once "
         "instead of waiting out the 22 s."},
        {"modem-ok",
         "The modem accepted a command: here the runner ending the call after hangup_after "
         "seconds without traffic (4 in the demo), so that no call stays up for ever."},
        {"modem-other", "A result code of the modem: the dial or the command did not succeed."},
        {"sim-hung-up", "The call ended; RTUs reached by dial go back to sleep."},
        {"sim-asleep",
         "This RTU was never connected (BUSY), so it ignores the frame: the command will end "
         "unanswered."},
        {"sim-rx-junk", "Bytes that form no frame."},
        {"no-dial-port",
         "Dial mode: DIALPORT names no configured port; the command failed this attempt."},
        {"write-failed",
         "The write to the port failed; the command failed this attempt and went back to the "
         "host, which retries it when it is due again or gives it up."},
        {"port-lost", "The channel's port went away; logged once when the outage starts."},
        {"port-reopened", "The port is back; the channel goes on where it stopped."},
        {"stopping", "The demo stopped the runner (SIGTERM) once every command had settled."},
        {"at-exit",
         "At exit the runner counts its settled commands by outcome and lists each one it "
         "leaves unsettled. \"removed empty\": its payload came out empty (param -1), so the "
         "channel dropped it unsent."},
        {"status-table",
         "Per channel: bytes and frames in and out, bytes LINK set aside (no frame head, broken "
         "frame), wake-up streams, dial texts, modem result codes, commands sent, failed "
         "attempts, given up, port outages."},
        {"stopped", "Every channel stopped and its ports are closed."},
    };
    return texts;
}

// Breaks text into lines of at most kWrapWidth characters (counting bytes), each indented.
std::string Indented(const std::string& text) {
    std::string out;
    std::string line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(start, end - start);
        // The 1 is the blank that would join the word to the line. With 70 characters in the line
        // a word of 7 still fits (78) and a word of 8 starts a new line (79). A word longer than
        // the limit is not cut; it gets a line to itself.
        if (!line.empty() && line.size() + 1 + word.size() > kWrapWidth) {
            out += kIndent + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        // Steps over the blank. After the last word start is one past the size, which ends the
        // loop.
        start = end + 1;
    }
    // The loop writes a line only when the next word does not fit, so the last line is still
    // waiting here. An empty text leaves nothing to write.
    if (!line.empty()) {
        out += kIndent + line + "\n";
    }
    return out;
}

}  // namespace

// The same text can mean different things in different streams, so origin picks the classifier.
// The switch covers each DemoOrigin value; the last return is reached only with a value outside
// the enum.
std::string KindOfLine(DemoOrigin origin, const std::string& line) {
    switch (origin) {
        case DemoOrigin::HostLog:
            return KindOfHostLog(line);
        case DemoOrigin::HostRunner:
            return KindOfRunnerLine(line);
        case DemoOrigin::Simulator:
            return KindOfSimLine(line);
    }
    return "";
}

// Gives the empty string for an unknown kind, which Narrate takes as nothing to print.
std::string ExplainKind(const std::string& kind) {
    const auto it = Explanations().find(kind);
    return it == Explanations().end() ? std::string() : it->second;
}

std::string DemoNarrator::Narrate(DemoOrigin origin, const std::string& tag,
                                  const std::string& line) {
    std::string out = tag;
    // Pads the tag with blanks to 11 characters and keeps at least one blank after a longer one: a
    // tag of 6 gets 5 blanks, a tag of 12 gets 1.
    out.resize(std::max(tag.size() + 1, kTagWidth + 1), ' ');
    out += line + "\n";
    const std::string kind = KindOfLine(origin, line);
    // insert() tells in .second whether the kind is new, so the test and the marking are one step.
    // Lines without a kind are kept out of the set by the first condition. The set holds the kind
    // without its origin, so a kind seen on two streams is explained once.
    if (!kind.empty() && m_explained.insert(kind).second) {
        const std::string explanation = ExplainKind(kind);
        if (!explanation.empty()) {
            out += Indented(explanation);
        }
    }
    return out;
}

}  // namespace qvr::runner
