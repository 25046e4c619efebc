/*
 * Loads plug-in directories in order while tracking which one first registered each channel type.
 * After each directory the registry is compared with that record, and a type whose factory has
 * changed gets its first registration back and is reported. DefaultPluginDir picks a directory
 * when none is given, and DescribeChannelTypes lists types for messages.
 */
#include "config/PluginDirectories.h"

#include <map>

#include "core/FileOpening.h"
#include "core/TextCodec.h"
#include "host/ChannelInfo.h"
#include "host/ProgramLocation.h"

#ifndef QVR_BUILD_PLUGIN_DIR
// Used only when the build defines nothing; a build that defines it as an empty string turns the
// build-tree directory off instead.
#define QVR_BUILD_PLUGIN_DIR "plugins"
#endif
#ifndef QVR_PLUGIN_DIR_FROM_BIN
#define QVR_PLUGIN_DIR_FROM_BIN "../lib/qvr/plugins"
#endif

namespace qvr::runner {

namespace {
// Holds a whole copy of the first registration, as all its fields are needed to register it again.
struct Owner {
    CChannelInfo info;
    std::string dir;  // empty: registered before any plug-in was loaded
};
}  // namespace

PluginDirectories LoadPluginDirectories(const std::vector<std::string>& dirs) {
    PluginDirectories out;
    std::map<Text, Owner> owners;
    // Types present before any directory is loaded are recorded first, so a plug-in cannot take
    // them over.
    for (const Text& key : CChannelInfo::Keys()) {
        CChannelInfo info;
        if (CChannelInfo::Find(key, info)) {
            owners[key] = Owner{info, std::string()};
        }
    }
    for (const std::string& dir : dirs) {
        std::vector<Text> errors;
        for (LoadedPlugin& p : LoadPluginsFromDirectory(dir, errors)) {
            out.plugins.push_back(std::move(p));
        }
        out.errors.insert(out.errors.end(), errors.begin(), errors.end());
        // All keys are looked at again, not just new ones, because a repeated registration changes
        // an entry without adding a key.
        for (const Text& key : CChannelInfo::Keys()) {
            CChannelInfo now;
            if (!CChannelInfo::Find(key, now)) {
                continue;
            }
            const auto it = owners.find(key);
            if (it == owners.end()) {
                owners[key] = Owner{now, dir};
                continue;
            }
            const CChannelInfo& first = it->second.info;
            // The same factory means this directory left the type alone. A different one means it
            // was registered again, even if flags and texts are equal.
            if (now.m_pfnFactory == first.m_pfnFactory) {
                continue;
            }
            // Registered again from this directory: the first registration is put back.
            CChannelInfo::Register(first.m_strKey, first.m_nFlags, first.m_strExtra,
                                   first.m_strDesc, first.m_pfnFactory);
            out.duplicates.push_back(
                "channel type \"" + GbkToUtf8(key) + "\" of a plug-in in " + dir +
                " is not used: " +
                (it->second.dir.empty() ? std::string("the host") : "one in " + it->second.dir) +
                " registered it first");
        }
    }
    return out;
}

std::string DescribeChannelTypes(const StringList& types) {
    std::string out;
    for (const Text& t : types) {
        out += (out.empty() ? "" : ", ") + GbkToUtf8(t);
    }
    return out.empty() ? "none" : out;
}

// A build without a build-tree directory (QVR_BUILD_PLUGIN_DIR empty) has the installed one
// only, missing or not: its absence is then told with its name.
std::string DefaultPluginDir() {
    // The relative path is appended with nothing between, so the program's directory has to end in
    // a separator.
    const std::string dir = ProgramDirectory();
    const std::string installed = dir + QVR_PLUGIN_DIR_FROM_BIN;
    const std::string buildTree = QVR_BUILD_PLUGIN_DIR;
    // With the program's directory unknown, the installed path would be relative to the current
    // directory, so the build tree is preferred if there is one.
    if (buildTree.empty() || (!dir.empty() && IsDirectoryPath(installed))) {
        return installed;
    }
    return buildTree;
}

}  // namespace qvr::runner
