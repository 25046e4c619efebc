// A configuration file loaded the way the checks of a test read it: true with the
// configuration in config, or false with the one error line in error (left empty on success).
#pragma once

#include <string>
#include <utility>

#include "config/ConfigFile.h"
#include "config/RunnerConfig.h"

inline bool LoadConfigInto(const std::string& path, qvr::runner::RunnerConfig& config,
                           std::string& error) {
    qvr::runner::Result<qvr::runner::RunnerConfig> loaded = qvr::runner::LoadRunnerConfig(path);
    error = loaded.error();
    if (!loaded) {
        return false;
    }
    config = std::move(loaded).value();
    return true;
}
