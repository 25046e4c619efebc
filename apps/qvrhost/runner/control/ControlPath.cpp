/*
 * Picks the first source that is set and leaves the file system alone; an empty string counts as
 * unset at each step.
 */
#include "control/ControlPath.h"

namespace qvr::runner {

namespace {
bool Set(const char* value) {
    return value && *value;
}
}  // namespace

std::string ChooseControlPath(const std::string& fromCommandLine, const std::string& fromConfig,
                              const char* runtimeDirectory, const char* xdgRuntimeDir) {
    if (!fromCommandLine.empty()) {
        return fromCommandLine;
    }
    if (!fromConfig.empty()) {
        return fromConfig;
    }
    if (Set(runtimeDirectory)) {
        // systemd lists several directories separated by ':' when the unit asks for several.
        const std::string first =
            std::string(runtimeDirectory).substr(0, std::string(runtimeDirectory).find(':'));
        // "/run/a:/run/b" gives "/run/a/control.sock", and a value without ':' is taken whole. A
        // value that starts with ':' has an empty first entry and falls through to the next
        // source.
        if (!first.empty()) {
            return first + "/control.sock";
        }
    }
    if (Set(xdgRuntimeDir)) {
        return std::string(xdgRuntimeDir) + "/qvrhost.sock";
    }
    return "";
}

}  // namespace qvr::runner
