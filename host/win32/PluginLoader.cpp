/*
 * Finds, loads and unloads plug-in libraries. LoadPluginsFromDirectory lists the DLL names in a
 * directory, sorts them and passes each to LoadPlugin, which loads the library, looks up
 * QVRLibInit and calls it. A library that fails adds a text to the error list and the rest are
 * still tried; only a directory that cannot be listed ends the work early. Each handle handed out
 * stays loaded until UnloadPlugin.
 */
#include "host/PluginLoader.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <string>

#include "host/RuntimeClass.h"
#include "host/SystemError.h"
#include "host/win32/WidePath.h"

namespace {

using LibInitFn = void (*)();

bool IsPluginFileName(const Text& name) {
    static const Text kSuffix = ".dll";
    // A file named just ".dll" has no stem and is passed over.
    if (name.size() <= kSuffix.size()) {
        return false;
    }
    Text tail = name.substr(name.size() - kSuffix.size());
    // Setting bit 0x20 lowers ASCII letters ('D' 0x44 becomes 'd' 0x64) and leaves '.' (0x2E)
    // alone, so "A.DLL" matches too.
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(c | 0x20); });
    return tail == kSuffix;
}

bool ListPluginFiles(const Text& dir, std::vector<Text>& names, Text& error) {
    WIN32_FIND_DATAW found{};
    // An empty directory name means the working directory.
    std::wstring pattern = FullWidePath(dir.empty() ? Text(".") : dir);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') {
        pattern += L'\\';
    }
    pattern += L'*';
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) {
            return true;  // an empty directory
        }
        if (code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY) {
            error = dir + ": the plug-in directory does not exist (" +
                    DescribeSystemError(static_cast<int>(code)) + ")";
            return false;
        }
        error = dir + ": cannot read the plug-in directory (" +
                DescribeSystemError(static_cast<int>(code)) + ")";
        return false;
    }
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            const Text name = Utf8FromWide(found.cFileName, wcslen(found.cFileName));
            if (IsPluginFileName(name)) {
                names.push_back(name);
            }
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    // Sorting makes the load order independent of the order in which the file system returns
    // names.
    std::sort(names.begin(), names.end());
    return true;
}

}  // namespace

bool LoadPlugin(const Text& path, LoadedPlugin& out, Text& error) {
    // A failure left by an earlier load must not be blamed on this library.
    TakeModuleAttachFailure();
    // By its absolute path: the plug-in's own imports are then looked for beside it and in
    // the system directory only, never in the working directory or along PATH.
    HMODULE module =
        LoadLibraryExW(FullWidePath(path).c_str(), nullptr,
                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) {
        // Read before any other call, which could overwrite the thread's last error.
        const DWORD code = GetLastError();
        if (TakeModuleAttachFailure()) {
            error = path + ": the library refused to attach (extension module not initialised)";
        } else {
            error = path + ": cannot load (" + DescribeSystemError(static_cast<int>(code)) + ")";
        }
        return false;
    }
    const FARPROC symbol = GetProcAddress(module, "QVRLibInit");
    if (!symbol) {
        // The library is released on this path, so a failed load leaves no handle behind; out is
        // filled in only after init has run.
        FreeLibrary(module);
        error = path + ": no QVRLibInit (not a channel plug-in)";
        return false;
    }
    const auto init = reinterpret_cast<LibInitFn>(reinterpret_cast<void (*)()>(symbol));
    init();
    out.handle = module;
    out.path = path;
    error.clear();
    return true;
}

void UnloadPlugin(LoadedPlugin& plugin) {
    if (plugin.handle) {
        FreeLibrary(static_cast<HMODULE>(plugin.handle));
        // Clearing the handle makes a second unload of the same object do nothing.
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
    // An empty dir must stay empty: adding a separator would turn "a.dll" into "\a.dll", at the
    // root of the drive. "C:\plug" becomes "C:\plug\", and "C:/plug/" is kept.
    const bool separated = dir.empty() || dir.back() == '\\' || dir.back() == '/';
    const Text prefix = separated ? dir : dir + "\\";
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
