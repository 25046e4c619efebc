// Where the runner looks for its configuration when none is named: the machine's program data
// directory (%ProgramData%, C:\ProgramData on a usual installation).
#include <cstdlib>

#include "CommandLine.h"

namespace qvr::runner {

std::string DefaultConfigPath() {
    const char* programData = std::getenv("ProgramData");
    if (!programData || !*programData) {
        return std::string();
    }
    return std::string(programData) + "\\qvrhost\\qvrhost.toml";
}

}  // namespace qvr::runner
