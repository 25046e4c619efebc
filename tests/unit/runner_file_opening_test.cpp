// Looking at paths and making directories, as the configuration and --log-dir use them.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "core/FileOpening.h"
#include "tests/support/ScratchDir.h"

using namespace qvr::runner;

namespace {

// Tries LookAtFile and MakeDirectories on real paths inside a scratch directory made in each test.
// LookAtFile answers with a code, either one of its two constants or the errno value, so a missing
// file and a missing parent both give ENOENT. MakeDirectories returns a Result with a text for the
// reason.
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
    const Result<> made = MakeDirectories(logs);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_TRUE(IsDirectoryPath(logs));
    // Made already: nothing to do, and no error.
    const Result<> again = MakeDirectories(logs);
    EXPECT_TRUE(again.ok()) << again.error();
}

TEST(FileOpening, MakeDirectoriesUnderAFileGivesAReason) {
    ScratchDir dir("file_opening");
    const std::string file = dir.Path("plain.txt");
    // The temporary stream closes at the end of the statement, so the file exists before the next
    // call.
    std::ofstream(file) << "x";
    const Result<> under = MakeDirectories(file + "/logs");
    EXPECT_FALSE(under.ok());
    EXPECT_FALSE(under.error().empty());
    EXPECT_FALSE(IsDirectoryPath(file + "/logs"));
    // The target itself is a file here, not just its parent.
    const Result<> onFile = MakeDirectories(file);
    EXPECT_FALSE(onFile.ok());
    EXPECT_FALSE(onFile.error().empty());
}

}  // namespace
