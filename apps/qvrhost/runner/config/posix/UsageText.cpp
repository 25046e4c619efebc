/*
 * Gives the shared help text of UsageText, unchanged, on this build.
 */
#include "config/UsageText.h"

#include "config/CommandLine.h"

namespace qvr::runner {

std::string SystemUsageText() {
    return UsageText();
}

}  // namespace qvr::runner
