// Looking at paths and making directories, as the configuration and --log-dir use them.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "core/FileOpening.h"
#include "tests/support/ScratchDir.h"

using namespace qvr::runner;

namespace {

TEST(FileOpening, LookAtFileTellsRegularFilesFromDirectoriesAndMissingOnes) {
    ScratchDir dir("file_opening");
    const std::string file = dir.Path("a.toml");
    std::ofstream(file) << "x";
    EXPECT_EQ(LookAtFile(file), kRegularFile);
    EXPECT_EQ(LookAtFile(dir.path()), kNotRegularFile);
    EXPECT_EQ(LookAtFile(dir.Path("missing.toml")), ENOENT);
    EXPECT_EQ(LookAtFile(dir.Path("missing/a.toml")), ENOENT);
}

TEST(FileOpening, MakeDirectoriesMakesTheMissingParents) {
    ScratchDir dir("file_opening");
    const std::string logs = dir.Path("one/two/logs");
    std::string why;
    ASSERT_TRUE(MakeDirectories(logs, why)) << why;
    EXPECT_TRUE(IsDirectoryPath(logs));
    // Made already: nothing to do, and no error.
    EXPECT_TRUE(MakeDirectories(logs, why)) << why;
}

TEST(FileOpening, MakeDirectoriesUnderAFileGivesAReason) {
    ScratchDir dir("file_opening");
    const std::string file = dir.Path("plain.txt");
    std::ofstream(file) << "x";
    std::string why;
    EXPECT_FALSE(MakeDirectories(file + "/logs", why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(IsDirectoryPath(file + "/logs"));
    EXPECT_FALSE(MakeDirectories(file, why));
    EXPECT_FALSE(why.empty());
}

}  // namespace
