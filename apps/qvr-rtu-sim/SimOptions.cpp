/*
 * Turns the command line into a SimOptions, or into an error message. ParseSimOptions walks the
 * words with getopt_long and hands --rtu values to ParseRtuValue and other values to
 * ApplyValueOption; CheckOptions then applies the rules that concern the options as a whole.
 * ParseRtuValue and ParseSimOptions fill local objects and move them out at the end, so the
 * caller's objects are unchanged on failure. getopt_long keeps its position in global variables,
 * so two parses must not run at the same time.
 */
#include "apps/qvr-rtu-sim/SimOptions.h"

#include "link/DecimalSeconds.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#ifndef QVR_VERSION
#define QVR_VERSION "0"
#endif

namespace qvr::sim {
namespace {

// Keeps empty parts, which ParseRtuValue relies on: "5:1:" gives "5", "1" and "", an RTU with an
// empty phone. An empty text gives one empty part, not none.
std::vector<std::string> SplitOn(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true) {
        const std::string::size_type end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Takes the whole text as one number within low..high and leaves value alone on failure. "0x1F"
// gives 31; "0x" alone is too short to count as hex, and read as decimal it stops at the x and
// fails.
bool ReadInt(const std::string& text, long low, long high, long& value) {
    // In an empty text strtol finds no digits, yet *end would be '\0' and the text would pass as
    // 0.
    if (text.empty()) {
        return false;
    }
    // Decimal, or hex after "0x": a leading 0 is not octal ("010" is ten).
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    value = parsed;
    return true;
}

bool ReadDialAnswer(const std::string& text, DialAnswer& answer) {
    if (text == "ok") {
        answer = DialAnswer::kConnect;
    } else if (text == "busy") {
        answer = DialAnswer::kBusy;
    } else if (text == "nocarrier") {
        answer = DialAnswer::kNoCarrier;
    } else {
        return false;
    }
    return true;
}

// The upper limit of 1000000 fits an int, so the cast loses nothing. low is 0 for drop and garble
// but 1 for split, as a reply cannot go out in zero pieces.
bool ApplyCount(const std::string& value, long low, int& field) {
    long parsed = 0;
    if (!ReadInt(value, low, 1000000, parsed)) {
        return false;
    }
    field = static_cast<int>(parsed);
    return true;
}

// One OPTION of an --rtu value; false when the name is unknown or the value is bad.
bool ApplyRtuOption(const std::string& option, RtuConfig& config) {
    // Cuts at the first '='. The flags match only without a value, so "sleep=1" passes them by,
    // fits no name further down and is refused; a bare "delay" is refused too.
    const std::string::size_type eq = option.find('=');
    const std::string name = option.substr(0, eq);
    const bool hasValue = eq != std::string::npos;
    const std::string value = hasValue ? option.substr(eq + 1) : std::string();
    if (name == "sleep" && !hasValue) {
        // sleep sets both flags and awake= only this one, so the two may be given in either order
        // with the same result.
        config.sleeps = true;
        config.startsAsleep = true;
        return true;
    }
    if (name == "unsolicited" && !hasValue) {
        config.unsolicited = true;
        return true;
    }
    if (!hasValue) {
        return false;
    }
    if (name == "awake") {
        config.sleeps = true;
        return qvr::link::ParseDecimalSeconds(value, config.awakeSecs);
    }
    if (name == "delay") {
        return qvr::link::ParseDecimalSeconds(value, config.delaySecs);
    }
    if (name == "reply") {
        return ParseHex(value, config.reply);
    }
    if (name == "drop") {
        return ApplyCount(value, 0, config.drop);
    }
    if (name == "garble") {
        return ApplyCount(value, 0, config.garble);
    }
    if (name == "split") {
        return ApplyCount(value, 1, config.split);
    }
    if (name == "dial") {
        return ReadDialAnswer(value, config.dial);
    }
    return false;
}

bool ParseSecondsOption(const std::string& name, const std::string& value, double& seconds,
                        std::string& error) {
    if (!qvr::link::ParseDecimalSeconds(value, seconds)) {
        error = name + " " + value + ": not a decimal number of seconds (0 or more)";
        return false;
    }
    return true;
}

// Options with a value, other than --rtu.
bool ApplyValueOption(const std::string& name, const std::string& value, SimOptions& options,
                      std::string& error) {
    if (name == "--link") {
        options.linkPath = value;
        return true;
    }
    if (name == "--modem") {
        options.modemPath = value;
        return true;
    }
    double seconds = 0.0;
    if (!ParseSecondsOption(name, value, seconds, error)) {
        return false;
    }
    if (name == "--duration") {
        options.durationSecs = seconds;
    } else if (name == "--replug") {
        options.replugSecs = seconds;
    } else if (name == "--unplugged") {
        options.unpluggedSecs = seconds;
    } else if (name == "--guard") {
        options.guardSecs = seconds;
    } else {
        // Takes whatever name is left over: a new kValue entry in kLongOptions needs its own
        // branch, or its value would end up here.
        options.dialDelaySecs = seconds;  // --dial-delay
    }
    return true;
}

bool CheckOptions(const SimOptions& options, std::string& error) {
    if (options.linkPath.empty()) {
        error = "--link PATH is required";
        return false;
    }
    if (options.linkPath == options.modemPath) {
        error = "--modem " + options.modemPath + ": the same path as --link";
        return false;
    }
    std::set<int> ids;
    for (const RtuConfig& rtu : options.rtus) {
        // The id names the RTU in the output, where two with the same one could not be told apart.
        // Addresses and phones are not compared.
        if (!ids.insert(rtu.id).second) {
            error = "--rtu " + std::to_string(rtu.id) + ": the id is given twice";
            return false;
        }
    }
    return true;
}

}  // namespace

// Splits at ':' and reads the fields in order: "7:0x0102:5551:sleep,split=3" gives id 7, address
// 258, phone 5551, asleep at the start, replies in 3 pieces. PHONE is taken as it stands; a ':' in
// it would begin the options field.
bool ParseRtuValue(const std::string& text, RtuConfig& config, std::string& error) {
    const std::vector<std::string> fields = SplitOn(text, ':');
    if (fields.size() < 3 || fields.size() > 4) {
        error = "--rtu " + text + ": expected ID:ADDRESS:PHONE[:OPTIONS]";
        return false;
    }
    RtuConfig parsed;
    long id = 0;
    long address = 0;
    if (!ReadInt(fields[0], 0, 0x7FFFFFFF, id)) {
        error = "--rtu " + text + ": ID " + fields[0] + " is not a whole number";
        return false;
    }
    if (!ReadInt(fields[1], 0, 0xFFFF, address)) {
        error = "--rtu " + text + ": ADDRESS " + fields[1] + " is not a number from 0 to 65535";
        return false;
    }
    parsed.id = static_cast<int>(id);
    parsed.address = static_cast<std::uint16_t>(address);
    parsed.phone = fields[2];
    if (fields.size() == 4) {
        for (const std::string& option : SplitOn(fields[3], ',')) {
            // Empty options are passed over, so a trailing ':' or a doubled comma is accepted.
            if (!option.empty() && !ApplyRtuOption(option, parsed)) {
                error = "--rtu " + text + ": bad option " + option;
                return false;
            }
        }
    }
    config = std::move(parsed);
    return true;
}

// Returns false with error set at the first bad argument. --help and --version do not stop the
// scan, so a bad argument after them still fails.
bool ParseSimOptions(const std::vector<std::string>& args, SimOptions& options,
                     std::string& error) {
    // Small values, so that they cannot collide with the ':', '?', 'h' and -1 that getopt_long
    // also returns.
    enum { kRtu = 1, kValue, kHelp, kVersion };
    static const option kLongOptions[] = {
        {"link", required_argument, nullptr, kValue},
        {"modem", required_argument, nullptr, kValue},
        {"rtu", required_argument, nullptr, kRtu},
        {"duration", required_argument, nullptr, kValue},
        {"replug", required_argument, nullptr, kValue},
        {"unplugged", required_argument, nullptr, kValue},
        {"guard", required_argument, nullptr, kValue},
        {"dial-delay", required_argument, nullptr, kValue},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    // getopt_long wants a mutable argv and may reorder it: it gets copies.
    std::vector<std::string> words;
    words.push_back("qvr-rtu-sim");
    words.insert(words.end(), args.begin(), args.end());
    // The pointers lead into the strings of words, so words must not grow from here on: a
    // reallocation would leave them dangling.
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    opterr = 0;  // the messages are ours
    optind = 0;  // a fresh scan, also for a second parse in one process
    SimOptions parsed;
    while (true) {
        int index = -1;
        // '+' stops the scan at the first word that is no option, where the default would move
        // such words to the end; ':' makes a missing value come back as ':' and not as '?'.
        const int id = getopt_long(argc, argv.data(), "+:h", kLongOptions, &index);
        if (id == -1) {
            break;
        }
        // The option as written, without "=value".
        std::string given = argv[static_cast<std::size_t>(optind - 1)];
        given = given.substr(0, given.find('='));
        // An empty value, as in "--link=", is refused here for each option that takes one;
        // CheckOptions could not tell an empty link path from an absent --link.
        if (id == ':' || (optarg != nullptr && *optarg == '\0')) {
            error = given + ": a value is missing";
            return false;
        }
        if (id == '?') {
            error = given + ": unknown argument (see --help)";
            return false;
        }
        // The table gives the full name that ApplyValueOption compares. With "--link /tmp/x" the
        // word before optind is the value, and getopt_long also accepts shortened names such as
        // "--dur". -h leaves index at -1.
        const std::string name = index >= 0 ? std::string("--") + kLongOptions[index].name : given;
        if (id == 'h' || id == kHelp) {
            parsed.help = true;
        } else if (id == kVersion) {
            parsed.version = true;
        } else if (id == kRtu) {
            RtuConfig rtu;
            if (!ParseRtuValue(optarg, rtu, error)) {
                return false;
            }
            parsed.rtus.push_back(std::move(rtu));
        } else if (!ApplyValueOption(name, optarg, parsed, error)) {
            return false;
        }
    }
    // True after a word that is no option, or when words follow "--"; optind is then at the first
    // word left, which the message names.
    if (optind < argc) {
        error =
            std::string(argv[static_cast<std::size_t>(optind)]) + ": unknown argument (see --help)";
        return false;
    }
    // --help and --version have to work without --link.
    if (!parsed.help && !parsed.version && !CheckOptions(parsed, error)) {
        return false;
    }
    options = std::move(parsed);
    return true;
}

// The text is returned as it stands, line breaks and indentation included, and the sequence )"
// would end the literal early. The defaults in it are written by hand: a changed default, or a new
// option in kLongOptions or ApplyRtuOption, has to be repeated here.
std::string SimUsage() {
    return R"(Usage: qvr-rtu-sim --link PATH [--modem PATH] [--rtu RTU]... [options]

Simulates RTUs at the far end of a serial line, and a dial modem, on pseudo-terminals.
The slave side of each pseudo-terminal is published as a symbolic link at PATH (a stale
link there is replaced; anything else at PATH is left alone and is an error). The links
are removed on exit.

  --link PATH        publish the RTUs' line at PATH (required)
  --modem PATH       publish a dial modem at PATH
  --rtu RTU          simulate one RTU; RTU is ID:ADDRESS:PHONE[:OPTIONS]
                       ID       a whole number naming the RTU in the output
                       ADDRESS  two-byte address, 0..65535 (decimal, or 0x.. hex)
                       PHONE    text address and dial number (may be empty)
                       OPTIONS  a comma list of:
                         sleep          starts asleep; wakes on its wake-up stream
                         awake=S        stays awake S seconds after each contact
                                        (default 30, longer than a dial-mode
                                        channel's 22 s connection wait; given
                                        alone, starts awake)
                         delay=S        reply S seconds after a command (fractional)
                         reply=HEX      reply payload (default 4F4B, "OK")
                         drop=N         send no reply to the first N commands
                         garble=N       garble the N replies after those dropped
                                        (head and tail broken: 10 7F ... 10 7F)
                         split=N        write each reply in N pieces, 50 ms apart
                         dial=ok|busy|nocarrier
                                        how the modem answers a dial of PHONE
                                        (default ok: CONNECT 9600)
                         unsolicited    send a frame as soon as a dial connects it
  --duration S       stop after S seconds
  --replug S         after S seconds close the pseudo-terminals and publish new
                     ones at the same paths (a USB adapter pulled and put back)
  --unplugged S      with --replug: stay unplugged S seconds first (default 0)
  --guard S          modem guard time around "+++" (default 1; a silence of 90%
                     of it is taken as the guard time)
  --dial-delay S     seconds from a dial command to its result (default 0)
  --help             this text
  --version          the program's version

Options take their value as "--option VALUE" or "--option=VALUE"; seconds (S) are
decimal numbers such as 2 or 0.25.

An RTU without sleep or awake= never sleeps. An awake RTU answers a link frame with its
text address (PHONE) or its two-byte address (low byte first) with a link frame carrying
its two-byte address and its reply payload; a frame with its two-byte address and the
payload 06 is an acknowledgement, counted and not answered. The wake-up stream
10 01 PHONE 2F 30..38 10 03 wakes a sleeping RTU and is never answered.

The modem answers AT command lines with verbose result codes and no echo: OK; for ATD
(ATDT123, ATD123;) CONNECT 9600, BUSY or NO CARRIER (numbers of no RTU); "+++" with the
guard time before and after: OK and command mode; ATH: OK and hang up. A dial that
connects wakes the RTU with that PHONE.

Output, one line each, flushed: "RX link <hex>", "TX link <hex>", "RX link junk <hex>",
"RX modem <text>", "TX modem <text>", "RTU <id> <what happened>", and at exit one
"SUMMARY rtu=ID received=N answered=N dropped=N garbled=N acks=N wakeups=N ignored=N
dials=N unsolicited=N" line per RTU. Stops on SIGINT or SIGTERM with status 0;
status 2 for a bad command line, 1 when a pseudo-terminal cannot be set up.
)";
}

// QVR_VERSION has to be a quoted string, as it is appended to a std::string; when the build
// defines none, the result is "qvr-rtu-sim 0" and a line end.
std::string SimVersion() {
    return std::string("qvr-rtu-sim ") + QVR_VERSION + "\n";
}

}  // namespace qvr::sim
