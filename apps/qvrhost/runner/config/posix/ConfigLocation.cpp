#include "config/ConfigLocation.h"

// Where the runner looks for its configuration when none is named: under /etc, as the
// system's other daemons do.
#include "config/CommandLine.h"

namespace qvr::runner {

std::optional<std::string> DefaultConfigPath() {
    return "/etc/qvr/qvrhost.toml";
}

}  // namespace qvr::runner
