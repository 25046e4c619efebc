// The configuration path must name a regular file: the POSIX cases (FIFOs, devices,
// permissions, symbolic links), kept apart from the portable configuration tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "config/RunnerConfig.h"
#include "tests/support/LoadedConfig.h"

using namespace qvr::runner;

namespace {

// The configuration path must name a regular file; anything else is refused at once, without
// reading from it or waiting on it.
class ConfigPath : public ::testing::Test {
protected:
    ConfigPath() {
        char name[] = "/tmp/runner_config_dir_XXXXXX";
        dir = mkdtemp(name);
    }
    ~ConfigPath() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string Load(const std::string& path) {
        RunnerConfig config;
        std::string error;
        EXPECT_FALSE(LoadConfigInto(path, config, error));
        return error;
    }
    std::string dir;
};

TEST_F(ConfigPath, DirectoryDevicesAndFifoAreNotRegularFiles) {
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string linkToZero = dir + "/zero";
    ASSERT_EQ(symlink("/dev/zero", linkToZero.c_str()), 0);
    for (const std::string& path : {dir, std::string("/dev/zero"), std::string("/dev/urandom"),
                                    std::string("/dev/null"), fifo, linkToZero}) {
        // A FIFO without a writer would block a plain open for ever; a time-out of ctest
        // would show it.
        EXPECT_EQ(Load(path), path + ": not a regular file");
    }
}

TEST_F(ConfigPath, MissingFileCannotBeOpened) {
    EXPECT_EQ(Load(dir + "/none.toml"), dir + "/none.toml: cannot open: No such file or directory");
    const std::string dangling = dir + "/dangling";
    ASSERT_EQ(symlink((dir + "/gone").c_str(), dangling.c_str()), 0);
    EXPECT_EQ(Load(dangling), dangling + ": cannot open: No such file or directory");
}

// As root, permissions do not stop an open: the check then runs in a child that has given up
// root for the nobody user, so that the kernel really refuses the read.
TEST_F(ConfigPath, UnreadableFileCannotBeOpened) {
    const std::string path = dir + "/secret.toml";
    std::ofstream(path) << "[host]\n";
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(3);
        }
        RunnerConfig config;
        std::string error;
        const bool loaded = LoadConfigInto(path, config, error);
        const ssize_t written = write(fds[1], error.data(), error.size());
        _exit(loaded ? 1 : written == static_cast<ssize_t>(error.size()) ? 0 : 2);
    }
    close(fds[1]);
    std::string error;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        error.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(error, path + ": cannot open: Permission denied");
}

TEST_F(ConfigPath, SymlinkToARegularFileIsRead) {
    const std::string target = dir + "/real.toml";
    std::ofstream(target) << "[host]\ntick_ms = 7\n";
    const std::string link = dir + "/link.toml";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    RunnerConfig config;
    std::string error;
    ASSERT_TRUE(LoadConfigInto(link, config, error)) << error;
    EXPECT_EQ(config.host.tickMs, 7);
}

}  // namespace
