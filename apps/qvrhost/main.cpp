// qvrhost: runs the configured acquisition channels on real serial ports.
#include <cstdio>
#include <string>

#include "CommandLine.h"
#include "Demo.h"
#include "HostRunner.h"
#include "TextCodec.h"

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--demo") {
        if (argc > 2) {
            std::fprintf(stderr, "qvrhost: --demo takes no other option\n");
            return 2;
        }
        return qvr::runner::RunDemo();
    }
    qvr::runner::CommandLine cl;
    std::string error;
    if (!qvr::runner::ParseCommandLine(argc, argv, cl, error, qvr::runner::DefaultConfigPath())) {
        std::fprintf(stderr, "qvrhost: %s\n", qvr::runner::EscapeControlBytes(error).c_str());
        return 2;
    }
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
