// The whole runner with several channel threads on pseudo-terminals, while status requests
// and then a stop arrive as signals from another thread. Meant to run under ThreadSanitizer
// as well: the channel threads, the main loop and the status table share counters, the host
// store and the pending lists.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ControlClient.h"
#include "HostRunner.h"
#include "config/PluginDirectories.h"
#include "core/RunnerSignalsBlocked.h"
#include "process/RunnerSignals.h"
#include "tests/unit/PseudoTerminal.h"

using namespace qvr::runner;
using namespace std::chrono_literals;

namespace {

constexpr int kChannels = 3;
constexpr int kRtusPerChannel = 2;

std::string ConfigFor(const std::vector<PseudoTerminal*>& lines) {
    std::string toml = "[host]\ntick_ms = 20\nreply_timeout = 2\n";
    for (int c = 0; c < kChannels; ++c) {
        const std::string n = std::to_string(c + 1);
        toml += "[[port]]\nnumber = " + n + "\ndevice = \"" + lines[c]->slavePath() + "\"\n";
        toml += "[[channel]]\nname = \"ch" + n + "\"\nport = " + n +
                "\nparam = \"SLEEP:60,ACTIVE:0,CMD:60\"\ncmd_interval = 0\n";
        for (int r = 0; r < kRtusPerChannel; ++r) {
            const std::string id = std::to_string(10 * (c + 1) + r);
            toml += "[[rtu]]\nid = " + id + "\naddress = " + id + "\ncallset = \"GPRS_SERIAL(COM" +
                    n + ")\"\n";
            for (int k = 0; k < 3; ++k) {
                toml += "[[command]]\nrtu = " + id + "\nphone = \"" + id +
                        "\"\nparam = " + std::to_string(k + 1) + "\nafter = " + std::to_string(k) +
                        "\n";
            }
        }
    }
    return toml;
}

// kChannels pseudo-terminals, and the runner's configuration for them in a directory of its
// own; the directory goes when this does.
struct BusyChannels {
    std::vector<std::unique_ptr<PseudoTerminal>> owned;
    std::vector<PseudoTerminal*> lines;
    std::string dir;
    std::string config;

    bool Make() {
        for (int c = 0; c < kChannels; ++c) {
            owned.push_back(std::make_unique<PseudoTerminal>());
            if (!owned.back()->ok()) {
                return false;
            }
            lines.push_back(owned.back().get());
        }
        char pattern[] = "/tmp/qvr-threads-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return false;
        }
        dir = pattern;
        config = dir + "/host.toml";
        std::ofstream(config) << ConfigFor(lines);
        return true;
    }
    ~BusyChannels() {
        if (!dir.empty()) {
            std::remove(config.c_str());
            rmdir(dir.c_str());
        }
    }
};

// Reads what the channels write, and now and then writes bytes back, until told to stop.
void PlayRtus(const std::vector<PseudoTerminal*>& lines, const std::atomic<bool>& stop,
              std::atomic<std::size_t>& bytesRead) {
    while (!stop.load()) {
        for (PseudoTerminal* line : lines) {
            const std::string got = line->Receive(1, 5);
            bytesRead += got.size();
            if (!got.empty()) {
                line->Send(std::string("\x10\x01\x41/\x10\x03", 6));
            }
        }
    }
}

TEST(RunnerChannelThreads, StatusRequestsAndAStopReachAMainLoopWithBusyChannels) {
    BusyChannels channels;
    ASSERT_TRUE(channels.Make());
    const std::vector<PseudoTerminal*>& lines = channels.lines;
    const std::string& config = channels.config;

    // The handlers are in place before any signal is sent; the runner installs them again.
    ResetRunnerSignals();
    InstallRunnerSignals();
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> bytesRead{0};
    std::thread rtus;
    std::thread signaller;
    {
        // Neither helper thread takes the runner's signals: they go to the main thread.
        RunnerSignalsBlocked blocked;
        rtus = std::thread(PlayRtus, lines, std::cref(stop), std::ref(bytesRead));
        signaller = std::thread([&] {
            for (int i = 0; i < 5; ++i) {
                std::this_thread::sleep_for(300ms);
                kill(getpid(), SIGUSR1);
            }
            // Stop only once the channels have written something, or after a while.
            for (int i = 0; i < 100 && bytesRead.load() == 0; ++i) {
                std::this_thread::sleep_for(50ms);
            }
            kill(getpid(), SIGTERM);
        });
    }

    RunSettings settings;
    settings.configPath = config;
    settings.pluginDirs = {DefaultPluginDir()};
    const auto started = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    const int status = RunHost(settings);
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string out = testing::internal::GetCapturedStderr();

    signaller.join();
    stop = true;
    rtus.join();
    ResetRunnerSignals();

    EXPECT_EQ(status, 0);
    EXPECT_GT(bytesRead.load(), 0u) << "no channel wrote anything";
    EXPECT_LT(took, 20s) << "the stop signal did not end the run";
    // The table at exit, and at least one more for a status request during the run.
    std::size_t tables = 0;
    for (std::size_t at = out.find("bytes-in"); at != std::string::npos;
         at = out.find("bytes-in", at + 1)) {
        ++tables;
    }
    EXPECT_GE(tables, 2u) << out;
}

// Commands submitted through the control socket enter the pending lists of channels whose
// threads are in their send passes over the same lists at that moment: every one is taken, and
// under ThreadSanitizer no access to a list goes without its lock.
TEST(RunnerChannelThreads, CommandsFromTheControlSocketMeetChannelsInTheirSendPasses) {
    BusyChannels channels;
    ASSERT_TRUE(channels.Make());
    const std::vector<PseudoTerminal*>& lines = channels.lines;
    const std::string& config = channels.config;
    const std::string socketPath = channels.dir + "/control.sock";

    ResetRunnerSignals();
    InstallRunnerSignals();
    constexpr int kSubmissions = 300;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> bytesRead{0};
    std::atomic<int> taken{0};
    std::string firstRefusal;
    std::thread rtus;
    std::thread submitter;
    {
        RunnerSignalsBlocked blocked;
        rtus = std::thread(PlayRtus, lines, std::cref(stop), std::ref(bytesRead));
        submitter = std::thread([&] {
            qvr::ctl::ControlClient client;
            std::string error;
            for (int i = 0; i < 200 && !client.Connect(socketPath, error); ++i) {
                std::this_thread::sleep_for(25ms);
            }
            // Channel threads busy with the configuration's commands first.
            for (int i = 0; i < 100 && bytesRead.load() == 0; ++i) {
                std::this_thread::sleep_for(20ms);
            }
            for (int i = 0; i < kSubmissions; ++i) {
                const int channel = i % kChannels + 1;
                const std::string rtu = std::to_string(10 * channel + i % kRtusPerChannel);
                client.SendLine(R"({"request":"send","rtu":)" + rtu + R"(,"phone":")" + rtu +
                                R"(","param":)" + std::to_string(i) + "}");
                std::string answer;
                if (client.ReadLine(answer, 10000) != qvr::ctl::ControlClient::ReadResult::Line) {
                    break;
                }
                if (answer.rfind(R"({"ok":true)", 0) == 0) {
                    ++taken;
                } else if (firstRefusal.empty()) {
                    firstRefusal = answer;
                }
            }
            kill(getpid(), SIGTERM);
        });
    }

    RunSettings settings;
    settings.configPath = config;
    settings.pluginDirs = {DefaultPluginDir()};
    settings.controlPath = socketPath;
    // The runner's lines stay on stderr, so that a race reported there is seen with them.
    const int status = RunHost(settings);

    submitter.join();
    stop = true;
    rtus.join();
    ResetRunnerSignals();

    EXPECT_EQ(status, 0);
    EXPECT_GT(bytesRead.load(), 0u) << "no channel wrote anything";
    EXPECT_EQ(taken.load(), kSubmissions) << firstRefusal;
}

}  // namespace
