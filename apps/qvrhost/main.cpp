// qvrhost: runs the configured acquisition channels on real serial ports.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Demo.h"
#include "HostRunner.h"
#include "config/CommandLine.h"
#include "config/ConfigLocation.h"
#include "config/PluginDirectories.h"
#include "config/ProgramArguments.h"
#include "config/UsageText.h"
#include "core/RunnerMessage.h"
#include "process/SystemService.h"

namespace {

// The run of a console, and of the service with the service's own arguments.
int RunFromArguments(const std::vector<std::string>& args) {
    // The pointers borrow from args, which must stay unchanged while argp is in use.
    std::vector<const char*> argp;
    for (const std::string& a : args) {
        argp.push_back(a.c_str());
    }
    // Mirrors the form of argv: a closing null that count leaves out.
    argp.push_back(nullptr);
    const int count = static_cast<int>(args.size());
    // Recognised only directly after the program name, before the normal parser sees anything. Two
    // arguments run the demo; a third ends with status 2, the same status as a parse error.
    if (count >= 2 && args[1] == "--demo") {
        if (count > 2) {
            qvr::runner::ProgramLine("--demo takes no other option");
            return 2;
        }
        return qvr::runner::RunDemo();
    }
    const qvr::runner::Result<qvr::runner::CommandLine> parsed =
        qvr::runner::ParseCommandLine(count, argp.data(), qvr::runner::DefaultConfigPath());
    if (!parsed) {
        qvr::runner::ProgramLine(parsed.error());
        return 2;
    }
    const qvr::runner::CommandLine& cl = parsed.value();
    // Help is tested before version, so it wins when both are given; neither reaches RunHost.
    if (cl.help) {
        std::fputs(qvr::runner::SystemUsageText().c_str(), stdout);
        return 0;
    }
    if (cl.version) {
        std::fputs(qvr::runner::VersionText().c_str(), stdout);
        return 0;
    }
    qvr::runner::RunSettings settings;
    settings.configPath = cl.config;
    settings.pluginDirs = cl.pluginDirs;
    // The default directory is used only when none was given: naming one replaces it rather than
    // adding to it.
    if (settings.pluginDirs.empty()) {
        settings.pluginDirs.push_back(qvr::runner::DefaultPluginDir());
    }
    settings.verbosity = cl.verbosity;
    settings.durationSecs = cl.durationSecs;
    settings.logDir = cl.logDir;
    settings.checkOnly = cl.check;
    settings.controlPath = cl.controlPath;
    return qvr::runner::RunHost(settings);
}

}  // namespace

int main(int argc, char** argv) {
    qvr::runner::UseUtf8Console();
    // UTF-8 from here on, whatever the system's own form of its arguments.
    const std::vector<std::string> args = qvr::runner::ProgramArguments(argc, argv);
    // A returned status means the arguments were dealt with there and the process is done.
    // RunFromArguments is handed over so that a service run takes the same path as a console run;
    // an empty result falls through to the console run.
    if (const std::optional<int> status = qvr::runner::RunServiceOption(args, RunFromArguments)) {
        return *status;
    }
    return RunFromArguments(args);
}
