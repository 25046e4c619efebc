// Loading plug-ins the way the host does, with the real channel plug-in.
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "host/ChannelInfo.h"
#include "host/PluginLoader.h"
#include "host/RuntimeClass.h"

namespace {

// The build supplies this path as a string literal.
const char kPluginPath[] = QVR_PLUGIN_PATH;

bool Contains(const Text& text, const Text& part) {
    return text.find(part) != Text::npos;
}

// A scratch directory of plug-in files, removed with everything in it.
class PluginDir {
public:
    // `mkdtemp` writes the generated name over the X characters, so the template must be a
    // writable array.
    PluginDir() {
        char dir[] = "/tmp/qvr_plugins_XXXXXX";
        m_dir = mkdtemp(dir) ? dir : "";
    }
    // `rmdir` removes only an empty directory, so the files go first. For a link, `unlink` removes
    // the link and leaves the plug-in it leads to.
    ~PluginDir() {
        for (const std::string& name : m_names) {
            unlink(Path(name).c_str());
        }
        rmdir(m_dir.c_str());
    }
    const std::string& path() const { return m_dir; }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    // Gives the one built plug-in another file name, so a test can load it under several names.
    // The name is noted before the link is made, for the destructor.
    void LinkToPlugin(const std::string& name) {
        m_names.push_back(name);
        EXPECT_EQ(symlink(kPluginPath, Path(name).c_str()), 0);
    }
    void WriteFile(const std::string& name, const std::string& content) {
        m_names.push_back(name);
        // The temporary stream closes at the end of this statement, so the content is written out
        // before a loader opens the file.
        std::ofstream(Path(name)) << content;
    }

private:
    std::string m_dir;
    std::vector<std::string> m_names;
};

// A library surely present that has no QVRLibInit: the C library this test runs on.
std::string CLibraryPath() {
    // `dladdr` finds which loaded object contains an address and gives that object's file name. An
    // empty result from this function stops the calling test at its path check.
    Dl_info info{};
    // A function no sanitizer intercepts: an intercepted one (fopen) would resolve to the
    // sanitizer's copy inside the test executable.
    if (dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info) == 0 || !info.dli_fname) {
        return "";
    }
    return info.dli_fname;
}

// The channel registrations and their call count are static and outlive a test. Resetting them on
// both sides lets each test expect exact counts, starting from 0.
class PluginLoaderTest : public ::testing::Test {
protected:
    void SetUp() override { CChannelInfo::Reset(); }
    void TearDown() override { CChannelInfo::Reset(); }
};

// Checks the channel entry before and after loading, so that finding it is owed to this load. The
// class lookup then shows the library's own registration coming and going with it.
TEST_F(PluginLoaderTest, LoadCallsQVRLibInitAndUnloadEndsTheModule) {
    CChannelInfo info;
    EXPECT_FALSE(CChannelInfo::Find("GPRS_SERIAL", info));
    LoadedPlugin plugin;
    Text error;
    ASSERT_TRUE(LoadPlugin(kPluginPath, plugin, error)) << error;
    EXPECT_NE(plugin.handle, nullptr);
    EXPECT_EQ(plugin.path, kPluginPath);
    EXPECT_EQ(CChannelInfo::RegisterCalls(), 1);
    EXPECT_TRUE(CChannelInfo::Find("GPRS_SERIAL", info));
    EXPECT_NE(FindKnownClass("CGPRS_SERIALAcq"), nullptr);

    UnloadPlugin(plugin);
    EXPECT_EQ(plugin.handle, nullptr);
    EXPECT_EQ(FindKnownClass("CGPRS_SERIALAcq"), nullptr)
        << "the library's unload hook must have run";
    UnloadPlugin(plugin);  // a second unload does nothing
}

// Covers a file that does not exist, one that is no library, and a real library without the entry
// point. The last gets past loading and fails only at the symbol lookup, hence its different
// reason.
TEST_F(PluginLoaderTest, FailuresNameTheFile) {
    PluginDir dir;
    dir.WriteFile("libgarbage.so", "this is not a shared library");
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {"/nonexistent/libnothing.so", "cannot load"},
        {dir.Path("libgarbage.so"), "cannot load"},
        {CLibraryPath(), "no QVRLibInit"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.path.empty());
        // New for each case, so a handle or message from the case before cannot satisfy the
        // checks.
        LoadedPlugin plugin;
        Text error;
        EXPECT_FALSE(LoadPlugin(c.path, plugin, error)) << c.path;
        EXPECT_EQ(plugin.handle, nullptr);
        EXPECT_TRUE(Contains(error, c.path)) << error;
        EXPECT_TRUE(Contains(error, c.reason)) << error;
    }
    EXPECT_EQ(CChannelInfo::RegisterCalls(), 0);
}

TEST_F(PluginLoaderTest, LibraryWhoseAttachFailsIsUnloadedWithoutInit) {
    // Another module already uses the plug-in's class name, so its extension module cannot be
    // initialised and its entry point reports failure.
    static const RuntimeClass impostor = {"CGPRS_SERIALAcq", 8, 1, nullptr, nullptr};
    // The name must be taken before the load, because the clash has to happen while the library
    // attaches.
    AddKnownClass(&impostor);
    LoadedPlugin plugin;
    Text error;
    const bool loaded = LoadPlugin(kPluginPath, plugin, error);
    // Removed before the checks and before the second load below, which needs the class name free
    // to succeed.
    RemoveKnownClass(&impostor);

    EXPECT_FALSE(loaded);
    EXPECT_EQ(plugin.handle, nullptr);
    EXPECT_TRUE(Contains(error, kPluginPath)) << error;
    EXPECT_TRUE(Contains(error, "refused to attach")) << error;
    EXPECT_EQ(CChannelInfo::RegisterCalls(), 0) << "QVRLibInit must not be called";
    EXPECT_FALSE(TakeModuleAttachFailure()) << "the failure is taken by the loader";

    // The refused library was really unloaded: it loads cleanly now.
    ASSERT_TRUE(LoadPlugin(kPluginPath, plugin, error)) << error;
    UnloadPlugin(plugin);
}

// The files are made out of name order, so the result a, z comes from sorting. The broken file
// lies between them by name, which shows that loading goes on after a failure.
TEST_F(PluginLoaderTest, DirectoryLoadsEveryPluginInNameOrderAndCollectsErrors) {
    PluginDir dir;
    dir.LinkToPlugin("libz_second.so");
    dir.WriteFile("libm_broken.so", "not a library");
    dir.LinkToPlugin("liba_first.so");
    dir.LinkToPlugin("libskipped.so.1");  // not a plug-in file name
    dir.WriteFile("README.txt", "plug-ins live here");

    std::vector<Text> errors;
    std::vector<LoadedPlugin> loaded = LoadPluginsFromDirectory(dir.path(), errors);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].path, dir.Path("liba_first.so"));
    EXPECT_EQ(loaded[1].path, dir.Path("libz_second.so"));
    // Only the broken library is an error; the two files whose names do not end in .so are passed
    // over silently.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(Contains(errors[0], dir.Path("libm_broken.so"))) << errors[0];
    // Both links lead to the same library file, yet its init ran once for each name.
    EXPECT_EQ(CChannelInfo::RegisterCalls(), 2);
    // Unloaded by reference while the links still exist, since `dir` is destroyed only at the end
    // of the test.
    for (LoadedPlugin& plugin : loaded) {
        UnloadPlugin(plugin);
    }
}

// A missing directory gives an empty list and a message, not an exception, so the caller has to
// look at `errors` to tell it from a directory without plug-ins.
TEST_F(PluginLoaderTest, UnreadableDirectoryIsOneErrorNamingIt) {
    std::vector<Text> errors;
    EXPECT_TRUE(LoadPluginsFromDirectory("/nonexistent/plugins", errors).empty());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(Contains(errors[0], "/nonexistent/plugins")) << errors[0];
}

}  // namespace
