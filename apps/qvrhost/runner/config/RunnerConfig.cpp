#include "config/RunnerConfig.h"

#include <filesystem>

#include "host/ChannelIdentity.h"
#include "settings/ChannelSettings.h"

namespace qvr::runner {

Text ChannelConfig::Identity() const {
    return ChannelIdentity(type, port);
}

int ChannelConfig::DialPort() const {
    // Read by the channel's own parse, so that both name the same port.
    const ChannelSettings read = ParseChannelSettings(ChannelSettings{}, Text{}, dial);
    return read.bDialMode != 0 ? read.nDialPort : -1;
}

const PortConfig* RunnerConfig::FindPort(int number) const {
    for (const PortConfig& p : ports) {
        if (p.number == number) {
            return &p;
        }
    }
    return nullptr;
}

int RunnerConfig::ChannelOfRtu(int rtuId) const {
    return RtuChannels(*this).Of(rtuId);
}

RtuChannels::RtuChannels(const RunnerConfig& config) {
    std::vector<Text> identities;
    identities.reserve(config.channels.size());
    for (const ChannelConfig& ch : config.channels) {
        identities.push_back(ch.Identity());
    }
    for (const RtuConfig& rtu : config.rtus) {
        if (m_channelOf.count(rtu.id) != 0) {
            continue;  // an earlier definition of the id found its channel
        }
        for (std::size_t i = 0; i < identities.size(); ++i) {
            if (rtu.callset.find(identities[i]) != Text::npos) {
                m_channelOf.emplace(rtu.id, static_cast<int>(i));
                break;
            }
        }
    }
}

int RtuChannels::Of(int rtuId) const {
    const auto it = m_channelOf.find(rtuId);
    return it == m_channelOf.end() ? -1 : it->second;
}

std::string PathBesideConfig(const RunnerConfig& config, const std::string& path) {
    // Absolute as the system has it: on Windows also with a drive ("D:/data/ledger.db") or a
    // root of its own ("\\server\share\..."), and the configuration's directory ends at either
    // slash.
    const std::filesystem::path asGiven = std::filesystem::u8path(path);
    if (path.empty() || asGiven.is_absolute() || asGiven.has_root_directory()) {
        return path;
    }
    const std::string separators = {'/',
                                    static_cast<char>(std::filesystem::path::preferred_separator)};
    const std::size_t slash = config.file.find_last_of(separators);
    return slash == std::string::npos ? path : config.file.substr(0, slash + 1) + path;
}

std::string LedgerPath(const RunnerConfig& config, const char* stateDirectory) {
    const LedgerSection& ledger = config.ledger;
    if (ledger.pathGiven) {
        return PathBesideConfig(config, ledger.path);
    }
    if (!stateDirectory || !*stateDirectory) {
        return "";
    }
    // systemd gives a colon-separated list when the unit names several directories, each
    // absolute, so never a colon at index 1: there it is a Windows drive's ("C:\...", what the
    // Windows service gives).
    const std::string dirs = stateDirectory;
    return dirs.substr(0, dirs.find(':', 2)) + "/ledger.db";
}

}  // namespace qvr::runner
