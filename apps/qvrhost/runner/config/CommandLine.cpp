/*
 * Turns the argument vector into a CommandLine with getopt_long, and holds the help and version
 * texts. ParseCommandLine scans a copy of the arguments, hands each recognised option to
 * ApplyOption, and returns at the first thing that is wrong, with a message naming the option as
 * the user wrote it. Once the scan is over it refuses leftover arguments, lets help and version
 * through without a configuration, and otherwise settles which configuration file to use.
 * getopt_long keeps its position in process-wide variables (optind, optarg, optopt), so two parses
 * must not run at the same time.
 */
#include "config/CommandLine.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "config/ConfigLocation.h"
#include "core/FileOpening.h"

#ifndef QVR_VERSION
// Used when the build defines no version of its own; VersionText then gives "qvrhost 0".
#define QVR_VERSION "0"
#endif

namespace qvr::runner {

namespace {
// The short options are their own ids.
enum OptionId {
    // An option with a short form has that character as its id, so "-c" and "--config" arrive at
    // the same case in ApplyOption.
    kConfig = 'c',
    kHelp = 'h',
    kQuiet = 'q',
    kVerbose = 'v',
    kVersion = 'V',
    // Options with a long form only count up from 256, above any one-byte character, so they
    // cannot collide with a short option. NameAsWritten relies on the same limit.
    kPlugins = 256,
    kDuration,
    kLogDir,
    kCheck,
    kControl,
};
// The leading ':' makes getopt_long return ':' for a missing value instead of '?', which lets the
// parser tell the two errors apart. The ':' after c says that -c takes a value.
const char kShortOptions[] = ":c:hqvV";

// With a null flag pointer getopt_long returns the last member as the id. The entry of zeros ends
// the table and has to stay last.
const option kLongOptions[] = {
    {"config", required_argument, nullptr, kConfig},
    {"plugins", required_argument, nullptr, kPlugins},
    {"duration", required_argument, nullptr, kDuration},
    {"log-dir", required_argument, nullptr, kLogDir},
    {"check", no_argument, nullptr, kCheck},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"control", required_argument, nullptr, kControl},
    {"verbose", no_argument, nullptr, kVerbose},
    {"quiet", no_argument, nullptr, kQuiet},
    {nullptr, 0, nullptr, 0},
};

const char* LongNameOf(int id) {
    for (const option& o : kLongOptions) {
        if (o.val == id) {
            return o.name;
        }
    }
    return "?";
}

// "-c" or "--config": the option as it was written (getopt_long sets the long option's index
// only when the long form was used).
std::string NameAsWritten(bool writtenLong, int id) {
    // An id from 256 up has no character to show, so it is named by its long form: 'c' written
    // short gives "-c", kDuration gives "--duration".
    if (!writtenLong && id > 0 && id < 256) {
        return std::string("-") + static_cast<char>(id);
    }
    return std::string("--") + LongNameOf(id);
}

// What getopt_long refused: an unknown option, or a value given to one that takes none.
std::string DescribeRefused(const std::string& arg, int optionId) {
    // No leading "--" means a short option. The character comes from optionId and not from arg,
    // because short options may be bundled, as in "-vx".
    if (arg.rfind("--", 0) != 0) {
        return "unknown option -" + std::string(1, static_cast<char>(optionId));
    }
    // Drops the value from the message: "--check=1" is named as "--check".
    const std::string name = arg.substr(0, arg.find('='));
    // getopt_long leaves the option's id in optopt when a known long option was given a value it
    // does not take, and 0 when the name matched nothing. An abbreviation that fits several
    // options also gives 0, so "--con" (config or control) is reported as unknown.
    if (optionId != 0) {
        return "option " + name + " takes no value";
    }
    return "unknown option " + name;
}

// Applies one option with its value; what is wrong when the value is bad.
Result<> ApplyOption(int id, const std::string& name, const char* value, CommandLine& out) {
    // The value is null for options that take none. An empty one, as in "--config=" or -c '', is
    // refused here for every option that takes a value, so the cases below can use theirs without
    // checking. It also keeps an empty string free to mean "not given" in CommandLine.
    if (value && *value == '\0') {
        return Failure{"option " + name + " needs a value"};
    }
    switch (id) {
        case kConfig:
            out.config = value;
            return {};
        case kPlugins:
            // Adds to the list, where the other options with a value overwrite: with "-c a -c b"
            // the configuration is b, while two --plugins keep both directories in order.
            out.pluginDirs.push_back(value);
            return {};
        case kLogDir:
            out.logDir = value;
            return {};
        case kControl:
            out.controlPath = value;
            return {};
        case kDuration:
            // Zero is refused as well as a negative number, because a durationSecs of 0 means
            // running until stopped.
            if (!ParseDecimalSeconds(value, out.durationSecs) || out.durationSecs <= 0) {
                return Failure{name + " " + value +
                               ": expected a positive decimal number of seconds"};
            }
            return {};
        case kCheck:
            out.check = true;
            return {};
        case kHelp:
            out.help = true;
            return {};
        case kVersion:
            out.version = true;
            return {};
        case kVerbose:
        case kQuiet: {
            const Verbosity wanted = id == kVerbose ? Verbosity::Verbose : Verbosity::Quiet;
            // Normal doubles as "neither given yet". Repeating the same option is therefore
            // accepted, and -v with -q fails in either order.
            if (out.verbosity != Verbosity::Normal && out.verbosity != wanted) {
                return Failure{"options -v (--verbose) and -q (--quiet) exclude each other"};
            }
            out.verbosity = wanted;
            return {};
        }
        default:
            return Failure{"unknown option " + name};
    }
}
}  // namespace

Result<CommandLine> ParseCommandLine(int argc, const char* const* argv,
                                     const std::optional<std::string>& defaultConfig) {
    CommandLine out;
    // getopt_long may reorder argv; it works on a copy so the caller's stays as it was.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        // getopt_long takes pointers to non-const characters, but it moves the pointers about and
        // does not write to the strings, so the cast leaves the caller's text untouched.
        args.push_back(const_cast<char*>(argv[i]));
    }
    // An argument vector ends in a null pointer, as the one given to main does; argc does not
    // count it.
    args.push_back(nullptr);
    opterr = 0;  // the messages are ours
    optind = 0;  // a fresh scan (GNU), also for a second parse in one process
    while (true) {
        // Stays -1 for a short option, which is how NameAsWritten below learns the form that was
        // used.
        int index = -1;
        const int id = getopt_long(argc, args.data(), kShortOptions, kLongOptions, &index);
        if (id == -1) {
            break;
        }
        // A value given to an option that takes none is '?' from glibc and ':' from the BSD
        // getopt_long of other systems (mingw-w64 among them): the '=' tells them apart.
        const std::string arg = optind > 0 ? args[static_cast<std::size_t>(optind - 1)] : "";
        // Has to come before the plain ':' case. "--check=1" may arrive here as ':' and would
        // otherwise be reported as needing a value, the opposite of what is wrong.
        if (id == ':' && arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            return Failure{DescribeRefused(arg, optopt) + " (see --help)"};
        }
        // A value is missing at the end of the line: "qvrhost -c" gives "option -c needs a value",
        // "qvrhost --config" names the long form. Here optopt holds the option's id, since id
        // itself is ':'.
        if (id == ':') {
            return Failure{"option " + NameAsWritten(arg.rfind("--", 0) == 0, optopt) +
                           " needs a value"};
        }
        if (id == '?') {
            return Failure{DescribeRefused(arg, optopt) + " (see --help)"};
        }
        if (Result<> applied = ApplyOption(id, NameAsWritten(index >= 0, id), optarg, out);
            !applied) {
            return Failure{applied.error()};
        }
    }
    // getopt_long moves arguments that are no options behind the options, so when the scan ends
    // optind is at the first of them. In "qvrhost x -q" the -q is still applied, and x is then
    // refused.
    if (optind < argc) {
        return Failure{std::string("unexpected argument ") +
                       args[static_cast<std::size_t>(optind)] + " (see --help)"};
    }
    // Returned before the configuration is looked for, so that help and version work on a machine
    // that has none. A bad option or a stray argument has already been refused by then.
    if (out.help || out.version) {
        return out;
    }
    if (out.config.empty()) {
        // Looked at only when no --config was given; a path the user named is not checked here.
        // Having no default is treated like a default that does not exist. A default that exists
        // without being a regular file is taken too, rather than reported as missing.
        const int kind = defaultConfig ? LookAtFile(*defaultConfig) : ENOENT;
        if (kind != kRegularFile && kind != kNotRegularFile) {
            return Failure{
                "missing --config FILE" +
                (defaultConfig ? " (there is no " + *defaultConfig + ")" : std::string()) +
                " (see --help)"};
        }
        // Dereferencing relies on the two file kinds differing from ENOENT: a defaultConfig
        // without a value has then returned above.
        out.config = *defaultConfig;
    }
    return out;
}

std::string DefaultConfigPathText() {
    return DefaultConfigPath().value_or("%ProgramData%\\qvrhost\\qvrhost.toml");
}

std::string VersionText() {
    return std::string("qvrhost ") + QVR_VERSION + "\n";
}

// The help is two raw strings with the default path put between them. Backslashes, as in \xHH, are
// printed as they stand, and a closing parenthesis directly followed by a double quote would end
// the string early.
std::string UsageText() {
    return R"(Usage: qvrhost [-c FILE] [--plugins DIR]... [--duration S] [--log-dir DIR]
               [--control PATH] [-v | -q]
       qvrhost --check [-c FILE] [--plugins DIR]...
       qvrhost --demo
       qvrhost -h | --help | -V | --version

Runs the acquisition channels that FILE configures, each on its own thread, on real
serial ports, with the modem ports of dial-mode channels behind the relay. Options take
their value as "--option VALUE" or "--option=VALUE", short ones as "-c VALUE".

  -c, --config FILE  the configuration (TOML; see qvrhost.toml(5) and the example
                  configuration). Default: )" +
           DefaultConfigPathText() + R"( when it exists. Any error
                  is reported as "FILE:LINE: key: what is wrong" and qvrhost exits
                  with 2 without starting anything.
  --check         check the configuration and load the plug-ins, then stop: no port is
                  opened, no channel started. Unknown keys inside a channel's param and
                  dial strings are warned about (the channel ignores them). Exit 0 when
                  both are fine (warnings or not), else 2.
  --plugins DIR   load the channel plug-ins (lib*.so) from DIR; given again, from each
                  DIR in turn: a channel type two plug-ins register stays the first's,
                  and the other is named. Default: the installed plug-in directory next
                  to this program (../lib/qvr/plugins), or else the build tree's
                  plugins/ directory.
  --duration S    stop after S seconds (decimal, such as 30 or 2.5); default: run until
                  stopped.
  --log-dir DIR   also append each source's log lines to DIR/SOURCE.log (channel name, or
                  RTU_ID); DIR is created if missing.
  --control PATH  the control socket, through which qvrctl sends commands, asks for the
                  status and follows events while the runner runs. Default: [control]
                  socket of FILE, else $RUNTIME_DIRECTORY/control.sock (under systemd),
                  else $XDG_RUNTIME_DIR/qvrhost.sock, else no control socket.
  -v, --verbose   also print to stderr each frame the protocols handled, each dial text
                  and modem result, and each port event, one line each.
  -q, --quiet     leave the channel and RTU lines out of stdout (the --log-dir files
                  still get them); the runner's own messages stay on stderr.
  -h, --help      this text.
  -V, --version   the program's version.
  --demo          (alone) runs a built-in scenario against the RTU simulator
                  (qvr-rtu-sim, next to this program) and explains what it prints; exit 0
                  when every command and RTU ended as expected, else 1.

Output:
  stdout  one line per channel or RTU log line: "YYYY-MM-DD HH:MM:SS SOURCE: TEXT", where
          SOURCE is the channel's name or "RTU <id>" and TEXT is converted from GBK to
          UTF-8 (bytes that are not valid GBK, and control bytes, appear as \xHH).
  stderr  the runner's own messages: start and stop, port outages ("port N (DEVICE) of
          channel NAME lost: REASON" once when it starts, "... reopened" once when it ends),
          each command's outcome when it is settled (answered, unanswered, given up,
          cancelled, removed empty), at exit the settled ones counted by outcome and one
          line for each left unsettled ("still pending", "interrupted"), and the status
          table.

Signals:
  SIGINT, SIGTERM  stop every channel cleanly (ports are closed) and exit 0.
  SIGUSR1          print the status table to stderr.
  SIGUSR2          reopen the --log-dir files (after logrotate moved them); nothing else
                   changes.
  SIGHUP           reload (systemctl reload qvrhost): reopen the --log-dir files, read the
                   configuration file again and check it as a start does. A bad one changes
                   nothing ("SIGHUP: configuration not reloaded, ...: FILE:LINE: key: ...").
                   A good one is applied to what changed: added channels and RTUs start,
                   removed ones stop (their unsent commands "cancelled", their sent ones
                   "interrupted"), a changed channel or port restarts alone, the others run
                   on; [[command]] tables are not entered again; [control], [ledger] and
                   [mqtt] changes wait for the next start. One line says what it did.

Exit status: 0 after a normal stop, 1 when the channels could not be started, 2 for a bad
command line or configuration.
)";
}

}  // namespace qvr::runner
