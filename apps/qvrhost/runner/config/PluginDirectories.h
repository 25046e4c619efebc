// The channel plug-ins of several directories, loaded one directory after the other: the
// first plug-in to register a channel type keeps it, and a later one that registers it again
// is named instead of silently taking its place.
#pragma once

#include <string>
#include <vector>

#include "host/PluginLoader.h"
#include "host/Text.h"

namespace qvr::runner {

struct PluginDirectories {
    std::vector<LoadedPlugin> plugins;  // every plug-in that loaded, in the order loaded
    std::vector<Text> errors;           // one per file (or directory) that failed
    // One per channel type registered again: "channel type "T" of a plug-in in DIR2 is not
    // used: one in DIR1 registered it first".
    std::vector<std::string> duplicates;
};

PluginDirectories LoadPluginDirectories(const std::vector<std::string>& dirs);

// "GPRS_SERIAL, OTHER" (UTF-8, in the registry's order), or "none".
std::string DescribeChannelTypes(const StringList& types);

// The plug-in directory to use without --plugins: the installed one relative to the
// program (when it exists), else the build tree's; on Windows the folder beside the program
// only.
std::string DefaultPluginDir();

}  // namespace qvr::runner
