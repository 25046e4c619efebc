/*
 * Loads channel plug-ins from a directory and runs each one's initialiser.
 * LoadPluginsFromDirectory lists the matching files, sorts them and passes each to LoadPlugin; a
 * library that fails adds a message to the errors and the rest still load. A library that loads
 * but is then rejected is closed again before LoadPlugin returns.
 */
#include "host/PluginLoader.h"

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/RuntimeClass.h"

namespace {

using LibInitFn = void (*)();

Text LastDlError() {
    const char* message = dlerror();
    return message ? Text(message) : Text("unknown error");
}

bool IsPluginFileName(const Text& name) {
    static const Text kPrefix = "lib";
    static const Text kSuffix = ".so";
    // Strictly longer, so a bare "lib.so" (6 bytes, 3 + 3) is refused; the test also keeps the
    // subtraction below from wrapping on short names.
    return name.size() > kPrefix.size() + kSuffix.size() &&
           name.compare(0, kPrefix.size(), kPrefix) == 0 &&
           name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

bool ListPluginFiles(const Text& dir, std::vector<Text>& names, Text& error) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
        error = dir + ": cannot read the plug-in directory (" + std::strerror(errno) + ")";
        return false;
    }
    while (const dirent* entry = readdir(d)) {
        if (IsPluginFileName(entry->d_name)) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(d);
    // readdir gives no particular order; sorting by bytes makes the load order repeatable.
    std::sort(names.begin(), names.end());
    return true;
}

}  // namespace

bool LoadPlugin(const Text& path, LoadedPlugin& out, Text& error) {
    // A failure left by an earlier load must not be blamed on this library.
    TakeModuleAttachFailure();
    // RTLD_NOW makes an unresolved function fail here, not at its first call. The library's static
    // initialisers run inside dlopen, so an attach failure is already recorded when it returns.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        error = path + ": cannot load (" + LastDlError() + ")";
        return false;
    }
    if (TakeModuleAttachFailure()) {
        dlclose(handle);
        error = path + ": the library refused to attach (extension module not initialised)";
        return false;
    }
    dlerror();
    void* symbol = dlsym(handle, "QVRLibInit");
    if (!symbol) {
        dlclose(handle);
        error = path + ": no QVRLibInit (not a channel plug-in)";
        return false;
    }
    // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
    LibInitFn init;
    static_assert(sizeof init == sizeof symbol, "function and data pointers differ in size");
    std::memcpy(&init, &symbol, sizeof init);
    init();
    // The output is filled only after the initialiser has run, so a failed load leaves it
    // unchanged.
    out.handle = handle;
    out.path = path;
    error.clear();
    return true;
}

void UnloadPlugin(LoadedPlugin& plugin) {
    if (plugin.handle) {
        dlclose(plugin.handle);
        // Makes a second call on the same record do nothing; a copy of the record still holds the
        // old handle.
        plugin.handle = nullptr;
    }
}

std::vector<LoadedPlugin> LoadPluginsFromDirectory(const Text& dir, std::vector<Text>& errors) {
    std::vector<LoadedPlugin> loaded;
    std::vector<Text> names;
    Text error;
    if (!ListPluginFiles(dir, names, error)) {
        errors.push_back(error);
        return loaded;
    }
    // With a slash in the path, dlopen opens that very file and does not search the library
    // directories.
    const Text prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    for (const Text& name : names) {
        LoadedPlugin plugin;
        if (LoadPlugin(prefix + name, plugin, error)) {
            loaded.push_back(plugin);
        } else {
            errors.push_back(error);
        }
    }
    return loaded;
}
