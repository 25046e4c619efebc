// What the endpoint needs from [http], resolved before it starts: the password from its file,
// the TLS files beside the configuration.
#pragma once

#include <string>

#include "config/RunnerConfig.h"
#include "core/Result.h"
#include "http/SiteServer.h"

namespace qvr::runner::http {

// On failure one line naming the file, the line and the key.
Result<SiteServerOptions> PrepareSiteOptions(const RunnerConfig& config);

// The runner's line once it listens: the URL, whether a password guards it, and a warning
// when it reaches beyond this machine without TLS.
std::string DescribeSite(const HttpSection& http, int port);

}  // namespace qvr::runner::http
