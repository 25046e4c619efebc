/*
 * Turns the argument list into a CommandLine, or into an error message for the user.
 * ParseCommandLine walks the arguments once, pairs each option with the value after it, and
 * requires --config at the end unless help was asked for. UsageText supplies the help.
 */
#include "CommandLine.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace qvr::runner {

namespace {
// Accepts "2.5" and "1e3" but not "5s", "0" or "-1"; out is written only on success.
bool ParseDuration(const std::string& text, double& out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The end test rejects trailing characters such as the "s" of "5s". isfinite is needed because
    // strtod accepts "inf" and "nan" without an error, and a NaN would pass the v <= 0 test.
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v <= 0)
        return false;
    out = v;
    return true;
}
}  // namespace

bool ParseCommandLine(int argc, const char* const* argv, CommandLine& out, std::string& error) {
    out = CommandLine{};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            // Returns at once, without the check for --config, so the caller must look at help
            // before using the other fields. An unknown option placed before --help still fails
            // first.
            out.help = true;
            return true;
        }
        // Points to where the value goes; null after the comparisons means that the option is
        // unknown. The duration goes through a text of its own because it must be converted first.
        std::string* target = nullptr;
        std::string durationText;
        if (arg == "--config")
            target = &out.config;
        else if (arg == "--plugins")
            target = &out.pluginDir;
        else if (arg == "--log-dir")
            target = &out.logDir;
        else if (arg == "--duration")
            target = &durationText;
        if (!target) {
            error = "unknown option " + arg + " (see --help)";
            return false;
        }
        // The next argument is taken as it stands, even if it starts with dashes: "--config
        // --help" names a file "--help". An empty value counts as missing.
        if (i + 1 >= argc || std::string(argv[i + 1]).empty()) {
            error = "option " + arg + " needs a value";
            return false;
        }
        *target = argv[++i];
        // Comparing the address tells whether this round read a duration. On failure durationSecs
        // keeps its 0.
        if (target == &durationText && !ParseDuration(durationText, out.durationSecs)) {
            error = "--duration " + durationText + ": expected a positive number of seconds";
            return false;
        }
    }
    if (out.config.empty()) {
        error = "missing --config FILE (see --help)";
        return false;
    }
    return true;
}

std::string UsageText() {
    // In a raw string a backslash is an ordinary character, so \xHH is printed as written. The
    // exit codes and message forms listed are promises to users and must follow changes in
    // behaviour.
    return R"(Usage: qvrhost --config FILE [--plugins DIR] [--duration S] [--log-dir DIR]
       qvrhost --demo

Runs the acquisition channels that FILE configures, each on its own thread, on real
serial ports, with the modem ports of dial-mode channels behind the relay.

  --config FILE   the configuration (TOML; see the example configuration). Any error is
                  reported as "FILE:LINE: key: what is wrong" and qvrhost exits with 2
                  without starting anything.
  --plugins DIR   load the channel plug-ins (lib*.so) from DIR. Default: the installed
                  plug-in directory next to this program (../lib/qvr/plugins), or else the
                  build tree's plugins/ directory.
  --duration S    stop after S seconds (a decimal number); default: run until stopped.
  --log-dir DIR   also append each source's log lines to DIR/SOURCE.log (channel name, or
                  RTU_ID); DIR is created if missing.
  --help          this text.
  --demo          (alone) runs a built-in scenario against the RTU simulator
                  (qvr-rtu-sim, next to this program) and explains what it prints; exit 0
                  when every command and RTU ended as expected, else 1.

Output:
  stdout  one line per channel or RTU log line: "YYYY-MM-DD HH:MM:SS SOURCE: TEXT", where
          SOURCE is the channel's name or "RTU <id>" and TEXT is converted from GBK to
          UTF-8 (bytes that are not valid GBK, and control bytes, appear as \xHH).
  stderr  the runner's own messages: start and stop, port outages ("port N (DEVICE) of
          channel NAME lost: REASON" once when it starts, "... reopened" once when it ends),
          each command's outcome when it is settled (answered, unanswered, given up), every
          command's outcome again at exit (also "removed empty", and "still pending" for
          the rest), and the status table.

Signals:
  SIGINT, SIGTERM  stop every channel cleanly (ports are closed) and exit 0.
  SIGUSR1          print the status table to stderr.

Exit status: 0 after a normal stop, 1 when the channels could not be started, 2 for a bad
command line or configuration.
)";
}

}  // namespace qvr::runner
