// The status table shows what LINK set aside on each channel, by reason, from the bytes that
// really came in on the channel's line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostRunner.h"
#include "config/PluginDirectories.h"
#include "tests/unit/PseudoTerminal.h"

using namespace qvr::runner;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

using Row = std::map<std::string, std::string>;

// The last table in out: column name -> value, for each channel row.
std::map<std::string, Row> LastTable(const std::string& out) {
    std::map<std::string, Row> rows;
    std::vector<std::string> header;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> words = Words(line);
        if (!words.empty() && words[0] == "channel" && line.find("bytes-in") != std::string::npos) {
            header = words;
            rows.clear();
        } else if (!header.empty() && words.size() >= header.size()) {
            for (std::size_t i = 0; i < header.size(); ++i) {
                rows[words[0]][header[i]] = words[i];
            }
        }
    }
    return rows;
}

// The number in that column, or -1 when the row has no such column or no number there.
long long Count(const Row& row, const char* column) {
    const auto it = row.find(column);
    if (it == row.end() || it->second.empty() ||
        it->second.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::stoll(it->second);
}

TEST(RunnerStatusTable, ShowsLinkRejectsOfEachChannelByReason) {
    PseudoTerminal noisyLine;
    PseudoTerminal quietLine;
    ASSERT_TRUE(noisyLine.ok() && quietLine.ok());
    char dir[] = "/tmp/qvr-rejects-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string config = std::string(dir) + "/host.toml";
    std::ofstream(config) << "[host]\ntick_ms = 20\n"
                          << "[[port]]\nnumber = 1\ndevice = \"" << noisyLine.slavePath() << "\"\n"
                          << "[[port]]\nnumber = 2\ndevice = \"" << quietLine.slavePath() << "\"\n"
                          << "[[channel]]\nname = \"noisy\"\nport = 1\n"
                          << "[[channel]]\nname = \"quiet\"\nport = 2\n";

    // Noise in front of a head, and a frame broken off by noise, on one line; a whole frame
    // of an unknown RTU on the other. Sent again and again, so that the channels see them
    // whenever their ports open.
    std::atomic<bool> stop{false};
    std::thread line([&] {
        while (!stop.load()) {
            noisyLine.Send(std::string("\x41\x42\x10\x01\x07\x10\x41", 7));
            quietLine.Send(std::string("\x10\x01\x07\x01\x2F\xAA\x10\x03", 8));
            std::this_thread::sleep_for(50ms);
        }
    });

    RunSettings settings;
    settings.configPath = config;
    settings.pluginDirs = {DefaultPluginDir()};
    settings.durationSecs = 1.0;
    testing::internal::CaptureStderr();
    const int status = RunHost(settings);
    const std::string out = testing::internal::GetCapturedStderr();
    stop = true;
    line.join();
    std::remove(config.c_str());
    rmdir(dir);

    ASSERT_EQ(status, 0) << out;
    auto rows = LastTable(out);
    ASSERT_EQ(rows.count("noisy"), 1u) << out;
    ASSERT_EQ(rows.count("quiet"), 1u) << out;
    const Row& noisy = rows["noisy"];
    const Row& quiet = rows["quiet"];
    EXPECT_GT(Count(noisy, "bytes-in"), 0) << out;
    EXPECT_GT(Count(noisy, "rej-head"), 0) << out;
    EXPECT_GT(Count(noisy, "rej-broken"), 0) << out;
    EXPECT_GT(Count(quiet, "bytes-in"), 0) << out;
    EXPECT_EQ(Count(quiet, "rej-head"), 0) << out;
    EXPECT_EQ(Count(quiet, "rej-broken"), 0) << out;
}

}  // namespace
