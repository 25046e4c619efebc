#include "host/PluginLoader.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "host/RuntimeClass.h"
#include "host/SystemError.h"

namespace {

using LibInitFn = void (*)();

// Paths are text in the system's code page, as the C library takes them.
std::wstring Widen(const Text& text) {
    if (text.empty()) {
        return std::wstring();
    }
    const int n =
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    }
    return wide;
}

Text Narrow(const wchar_t* wide) {
    const int n = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) {
        return Text();
    }
    Text text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide, -1, text.data(), n, nullptr, nullptr);
    text.pop_back();  // the terminating zero
    return text;
}

bool IsPluginFileName(const Text& name) {
    static const Text kSuffix = ".dll";
    if (name.size() <= kSuffix.size()) {
        return false;
    }
    Text tail = name.substr(name.size() - kSuffix.size());
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(c | 0x20); });
    return tail == kSuffix;
}

bool ListPluginFiles(const Text& dir, std::vector<Text>& names, Text& error) {
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = Widen(dir.empty() ? Text(".") : dir) + L"\\*";
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) {
            return true;  // an empty directory
        }
        error = dir + ": cannot read the plug-in directory (" +
                DescribeSystemError(static_cast<int>(code)) + ")";
        return false;
    }
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            const Text name = Narrow(found.cFileName);
            if (IsPluginFileName(name)) {
                names.push_back(name);
            }
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return true;
}

}  // namespace

bool LoadPlugin(const Text& path, LoadedPlugin& out, Text& error) {
    // A failure left by an earlier load must not be blamed on this library.
    TakeModuleAttachFailure();
    HMODULE module = LoadLibraryW(Widen(path).c_str());
    if (!module) {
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
