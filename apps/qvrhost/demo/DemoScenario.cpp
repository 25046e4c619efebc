/*
 * Holds the demo's fixed data: the runner's configuration, the requests to send, the simulators'
 * arguments and the results to expect. These parts describe one setup from several sides, so RTU
 * numbers, addresses, phone numbers and terminal names must agree between them. The configuration
 * and both argument lists are built from a directory, which has to be the same for all three, or
 * the ports would point at terminals that nobody publishes.
 */
#include "DemoScenario.h"

namespace qvr::runner {

namespace {

// The channel wakes an RTU it has not heard from for 10 s and then waits 1 s before the
// command; the dial-mode connection time is the channel's own fixed 22 s, so the BUSY
// command settles about 25 s in (22 s, then reply_timeout).
constexpr char kConfigTemplate[] =
    R"toml(# The configuration qvrhost --demo runs.
[host]
tick_ms = 50
reply_timeout = 3

[ledger]            # in memory only, even where a state directory is given
path = ""

[[port]]            # the direct-mode line (simulator 1)
number = 1
device = "@DIR@/direct.tty"

[[port]]            # the dial-mode line (simulator 2)
number = 2
device = "@DIR@/dialline.tty"

[[port]]            # the modem that dials the RTUs of the dial-mode line (simulator 2)
number = 3
device = "@DIR@/modem.tty"
dial_timeout = 10
hangup_after = 4

[[channel]]
name = "direct"
port = 1
param = "SLEEP:10,ACTIVE:1,CMD:3"

[[channel]]
name = "dial"
port = 2
dial = "DIALPORT:3,DIALTYPE:PSTN"

[[rtu]]
id = 1
address = 0x0101
callset = "GPRS_SERIAL(COM1)"

[[rtu]]
id = 2
address = 0x0102
callset = "GPRS_SERIAL(COM1)"

[[rtu]]
id = 3
address = 0x0203
callset = "GPRS_SERIAL(COM2)"

[[rtu]]
id = 4
address = 0x0204
callset = "GPRS_SERIAL(COM2)"

# The demo sends its six commands over the control socket (see TheDemoCommands), as
# "qvrctl send" does; a [[command]] table here would take the same road.
)toml";

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, since an empty one is found at every position and
// the loop would not end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

// The ids follow the order of TheDemoCommands. The expected acknowledgements follow from the
// frames each RTU sends: RTU 1 answers command 1 only, as command 4 is never sent; RTU 2 answers
// commands 2 and 3; RTU 3 sends one frame on connecting and one reply, hence 2; RTU 4 is never
// reached, hence 0.
const DemoScenario& TheDemoScenario() {
    static const DemoScenario scenario{
        {
            {1, 1, "direct", "direct", "a sleeping RTU: wake-up stream, 1 s, the frame", "answered",
             1},
            {2, 2, "direct", "direct", "an awake RTU (the channel wakes it all the same)",
             "answered", 1},
            {3, 2, "direct", "direct", "exclusive: held while command 2 is unanswered", "answered",
             1},
            {4, 1, "direct", "direct", "no payload (param -1): dropped unsent", "removed empty", 0},
            {5, 4, "dial", "dial", "the modem answers BUSY; written after 22 s, never answered",
             "unanswered", 1},
            {6, 3, "dial", "dial", "dialled, connects, the RTU speaks first, then the frame",
             "answered", 1},
        },
        {
            {1, "direct line, asleep until its wake-up stream", 1},
            {2, "direct line, always awake", 2},
            {3, "dial line, connects when dialled and sends a frame at once", 2},
            {4, "dial line, its number is busy", 0},
        },
    };
    return scenario;
}

// Entry k is command k + 1, and the timeline looks requests up by that rule, so a new entry in the
// middle renumbers those after it. Command 5 goes a second ahead of command 6, which uses the same
// channel.
const std::vector<DemoCommandSend>& TheDemoCommands() {
    // Each command's param is its number (command 4 has -1: no payload), so the payload on
    // the line (two bytes, low first) names it.
    static const std::vector<DemoCommandSend> commands{
        {R"({"request":"send","rtu":1,"phone":"101","param":1})", 0},
        {R"({"request":"send","rtu":2,"phone":"102","param":2})", 0},
        {R"({"request":"send","rtu":2,"phone":"102","param":3,"exclusive":true})", 0},
        {R"({"request":"send","rtu":1,"phone":"101","param":-1})", 0},
        {R"({"request":"send","rtu":4,"phone":"204","param":5})", 0},
        {R"({"request":"send","rtu":3,"phone":"203","param":6})", 1},
    };
    return commands;
}

// Puts dir in place of each mark: with "/tmp/d" the modem's device becomes "/tmp/d/modem.tty". It
// lands unescaped inside quoted TOML strings, so it must hold no quote and no backslash.
std::string DemoConfigText(const std::string& dir) {
    return ReplaceAll(kConfigTemplate, "@DIR@", dir);
}

// The terminal is the device of port 1. Each RTU is given as number, address and phone, as in the
// configuration and the requests; RTU 2 has no sleep option and so is awake from the start.
std::vector<std::string> DirectLineSimArgs(const std::string& dir) {
    return {"--link", dir + "/direct.tty", "--rtu", "1:0x0101:101:sleep,awake=20",
            "--rtu",  "2:0x0102:102"};
}

// One simulator serves both ports 2 and 3. "unsolicited" accounts for RTU 3's second
// acknowledgement, and "dial=busy" for command 5 ending unanswered.
std::vector<std::string> DialLineSimArgs(const std::string& dir) {
    return {"--link",  dir + "/dialline.tty",
            "--modem", dir + "/modem.tty",
            "--rtu",   "3:0x0203:203:sleep,unsolicited",
            "--rtu",   "4:0x0204:204:sleep,dial=busy"};
}

}  // namespace qvr::runner
