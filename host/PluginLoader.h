// Loading channel plug-ins the way the host does: load the library, check that its entry point
// accepted the attach, then call its QVRLibInit. Each system defines these in its own
// directory (dlopen on POSIX; LoadLibraryExW on Windows, by the absolute path, with the plug-in's
// own imports looked for beside it and in the system directory only).
#pragma once

#include <vector>

#include "QvrBaseApi.h"
#include "Text.h"

struct LoadedPlugin {
    void* handle = nullptr;  // the system's module handle
    Text path;
};

// Loads the library (on POSIX RTLD_NOW | RTLD_LOCAL); a library whose entry point refused the
// attach is not kept; then QVRLibInit is looked up and called. False with an error naming
// the file.
QVRBASE_API bool LoadPlugin(const Text& path, LoadedPlugin& out, Text& error);
// Unloads the library (its unload hook unregisters what it registered); handle becomes null.
QVRBASE_API void UnloadPlugin(LoadedPlugin& plugin);
// Every plug-in file in dir (lib*.so on POSIX, *.dll on Windows), in name order; one error
// per file that failed (or one for the directory itself when it cannot be read).
QVRBASE_API std::vector<LoadedPlugin> LoadPluginsFromDirectory(const Text& dir,
                                                               std::vector<Text>& errors);
