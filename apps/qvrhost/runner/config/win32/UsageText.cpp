/*
 * Builds the Windows help text as one string: a raw literal, the default configuration path, and a
 * second raw literal. Nothing here reads the options or acts on them; the text is a description
 * kept by hand, so an option, default or exit status changed elsewhere must be changed here too.
 */
#include "config/UsageText.h"

// qvrhost.exe --help: the Windows runner as a Windows operator meets it.
#include "config/CommandLine.h"

namespace qvr::runner {

// Has the same signature as the POSIX version, which returns the shared UsageText. This one
// replaces that text as a whole instead of adding to it, so what both should say has to be changed
// in both places.
std::string SystemUsageText() {
    // In a raw literal backslashes and line breaks stand for themselves, so \\.\COM12 and \xHH are
    // printed just as typed, and the indentation here is the indentation on the screen. A closing
    // parenthesis followed at once by a double quote ends the literal, so the text must not
    // contain that pair. The path goes in where the first literal ends and the second carries on
    // in the same line, whose length therefore varies with the path.
    return R"(Usage: qvrhost.exe [-c FILE] [--plugins DIR]... [--duration S] [--log-dir DIR]
                   [--control PIPE] [-v | -q]
       qvrhost.exe --check [-c FILE] [--plugins DIR]...
       qvrhost.exe -h | --help | -V | --version

Runs the acquisition channels that FILE configures, each on its own thread, on COM ports
(device = "COM3", or "\\.\COM12" above COM9), with the modem ports of dial-mode channels
behind the relay. Options take their value as "--option VALUE" or "--option=VALUE", short
ones as "-c VALUE".

  -c, --config FILE  the configuration (TOML, saved as UTF-8; see examples\qvrhost.toml).
                  Default: )" +
           DefaultConfigPathText() + R"( when it exists. Any
                  error is reported as "FILE:LINE: key: what is wrong" and qvrhost.exe
                  exits with 2 without starting anything.
  --check         check the configuration (the control pipe's name too) and load the
                  plug-ins, then stop: no port is opened, no channel started. Unknown keys
                  inside a channel's param and dial strings are warned about. Exit 0 when
                  both are fine (warnings or not), else 2.
  --plugins DIR   load the channel plug-ins (*.dll) from DIR; given again, from each DIR
                  in turn: a channel type two plug-ins register stays the first's, and the
                  other is named. Default: the plugins folder beside qvrhost.exe.
  --duration S    stop after S seconds (decimal, such as 30 or 2.5); default: run until
                  stopped.
  --log-dir DIR   also append each source's log lines to DIR\SOURCE.log (channel name, or
                  RTU_ID); DIR is created if missing.
  --control PIPE  the control pipe, through which qvrctl.exe sends commands, asks for the
                  status and follows events while the runner runs. Default: [control] pipe
                  of FILE, else \\.\pipe\qvrhost. Another process that holds the name is an
                  error (exit 2).
  -v, --verbose   also print to stderr each frame the protocols handled, each dial text
                  and modem result, and each port event, one line each.
  -q, --quiet     leave the channel and RTU lines out of stdout (the --log-dir files
                  still get them); the runner's own messages stay on stderr.
  -h, --help      this text.
  -V, --version   the program's version.

Output:
  stdout  one line per channel or RTU log line: "YYYY-MM-DD HH:MM:SS SOURCE: TEXT", where
          SOURCE is the channel's name or "RTU <id>" and TEXT is converted from GBK to
          UTF-8 (bytes that are not valid GBK, and control bytes, appear as \xHH).
  stderr  the runner's own messages: start and stop, port outages ("port N (DEVICE) of
          channel NAME lost: REASON" once when it starts, "... reopened" once when it ends),
          each command's outcome when it is settled (answered, unanswered, given up), every
          command's outcome again at exit (also "removed empty", and "still pending" for
          the rest), and the status table.

Stopping:
  Ctrl+C, Ctrl+Break, closing the console  stop every channel cleanly (ports are closed)
                   and exit 0. The status table: qvrctl.exe status.

Exit status: 0 after a normal stop, 1 when the channels could not be started, 2 for a bad
command line or configuration.
)";
}

}  // namespace qvr::runner
