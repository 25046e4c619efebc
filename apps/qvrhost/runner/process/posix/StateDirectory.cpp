/*
 * Reads STATE_DIRECTORY from the environment; a variable set to nothing gives an empty string, not
 * none.
 */
#include "process/StateDirectory.h"

#include <cstdlib>

namespace qvr::runner {

std::optional<std::string> StateDirectory() {
    const char* value = std::getenv("STATE_DIRECTORY");
    if (!value) {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace qvr::runner
