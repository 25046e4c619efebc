// The runner's messages to a service manager, received on a real datagram socket as systemd
// would receive them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "process/ServiceNotifier.h"

namespace qvr::runner {
namespace {

using namespace std::chrono_literals;

// A bound datagram socket standing for the service manager's end.
class ManagerSocket {
public:
    // name starting with '@': abstract namespace; otherwise a path in a fresh directory.
    explicit ManagerSocket(bool abstract) {
        // Non-blocking, so that recv in Take() fails at once when no datagram is waiting; a
        // blocking socket would hang the test there.
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (abstract) {
            // The process id keeps the name apart from that of another test process running at the
            // same time, since abstract names have no directory of their own to separate them.
            m_name = "@qvr-notify-test-" + std::to_string(getpid());
        } else {
            char dir[] = "/tmp/qvr_notify_XXXXXX";
            EXPECT_NE(mkdtemp(dir), nullptr);
            m_dir = dir;
            m_name = m_dir + "/notify";
        }
        // The terminator is not copied: the zeroed address already supplies it. The name must be
        // shorter than sun_path, which nothing checks here.
        std::memcpy(a.sun_path, m_name.data(), m_name.size());
        if (abstract) {
            // The '@' is only the written form. The kernel knows an abstract name by a zero first
            // byte.
            a.sun_path[0] = '\0';
        }
        // In an abstract name each byte within the length counts, so a trailing zero would make a
        // different name, and the length stops at the last character. A path includes its
        // terminator: the 29 characters of "/tmp/qvr_notify_XXXXXX/notify" give the offset of
        // sun_path plus 30.
        const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                                     m_name.size() + (abstract ? 0 : 1));
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
    }
    ~ManagerSocket() {
        close(m_fd);
        // Closing the socket leaves its file behind, and rmdir removes only an empty directory, so
        // the file goes first. An abstract name disappears with its socket and leaves m_dir empty.
        if (!m_dir.empty()) {
            unlink(m_name.c_str());
            rmdir(m_dir.c_str());
        }
    }
    const std::string& name() const { return m_name; }
    // Every datagram waiting now.
    std::vector<std::string> Take() {
        std::vector<std::string> got;
        char buf[512];
        ssize_t n;
        // Zero is a valid length for a datagram, so only a negative result ends the loop.
        while ((n = recv(m_fd, buf, sizeof buf, 0)) >= 0) {
            got.emplace_back(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    int m_fd = -1;
    std::string m_dir;
    std::string m_name;
};

TEST(RunnerServiceNotifier, TellsReadinessAndStopOnPathAndAbstractSockets) {
    for (const bool abstract : {false, true}) {
        ManagerSocket manager(abstract);
        ServiceNotifier notifier(manager.name(), 0);
        ASSERT_TRUE(notifier.Active()) << manager.name();
        notifier.Ready("2 channel(s) running");
        notifier.KeepAlive(ServiceNotifier::Clock::now() + 1h);  // no watchdog: no ping
        notifier.Stopping();
        const std::vector<std::string> got = manager.Take();
        // Stops the test before got[0] and got[1] are read from a list that is too short. A ping
        // from KeepAlive would make this three.
        ASSERT_EQ(got.size(), 2u) << manager.name();
        EXPECT_EQ(got[0],
                  "READY=1\nSTATUS=2 channel(s) running\nMAINPID=" + std::to_string(getpid()));
        EXPECT_EQ(got[1], "STOPPING=1\nSTATUS=stopping");
    }
}

TEST(RunnerServiceNotifier, FeedsTheWatchdogEveryHalfTimeOut) {
    ManagerSocket manager(false);
    ServiceNotifier notifier(manager.name(), 2'000'000);  // WATCHDOG_USEC: 2 s
    EXPECT_EQ(notifier.PingInterval(),
              std::chrono::duration_cast<ServiceNotifier::Clock::duration>(1s));
    notifier.Ready("x");
    const auto t0 = ServiceNotifier::Clock::now();
    // Drops the readiness message, so that the later calls see pings only.
    manager.Take();
    notifier.KeepAlive(t0 + 500ms);
    EXPECT_TRUE(manager.Take().empty());
    // With a 1 s interval the call at 1100 ms pings. The one at 1200 ms comes only 100 ms later
    // and stays silent, hence a single message; 2200 ms is due again. The times are passed in, so
    // the test never sleeps.
    notifier.KeepAlive(t0 + 1100ms);
    notifier.KeepAlive(t0 + 1200ms);
    EXPECT_EQ(manager.Take(), (std::vector<std::string>{"WATCHDOG=1"}));
    notifier.KeepAlive(t0 + 2200ms);
    EXPECT_EQ(manager.Take(), (std::vector<std::string>{"WATCHDOG=1"}));
}

TEST(RunnerServiceNotifier, OutsideAServiceManagerNothingIsSent) {
    for (const std::string& name :
         std::vector<std::string>{"", "relative/path", std::string(200, '/')}) {
        ServiceNotifier notifier(name, 1000);
        EXPECT_FALSE(notifier.Active()) << name;
        EXPECT_FALSE(notifier.Send("READY=1")) << name;
    }
}

// The environment is read once and cleared, so programs the runner starts do not speak for
// it; a watchdog meant for another process is not fed.
TEST(RunnerServiceNotifier, TakesItsSettingsFromTheEnvironment) {
    ManagerSocket manager(false);
    // A null pid leaves WATCHDOG_PID unset, and a pid without characters is replaced below by the
    // number of this process, which the table cannot know beforehand.
    const struct {
        const char* pid;
        bool watchdog;
    } cases[] = {{nullptr, true}, {"1", false}, {"", true}};
    for (const auto& c : cases) {
        // Set again in each round, because FromEnvironment() clears all three variables.
        setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
        setenv("WATCHDOG_USEC", "4000000", 1);
        const std::string self = std::to_string(getpid());
        if (c.pid) {
            setenv("WATCHDOG_PID", *c.pid ? c.pid : self.c_str(), 1);
        } else {
            unsetenv("WATCHDOG_PID");
        }
        ServiceNotifier notifier = ServiceNotifier::FromEnvironment();
        EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
        EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
        EXPECT_EQ(std::getenv("WATCHDOG_PID"), nullptr);
        ASSERT_TRUE(notifier.Active());
        EXPECT_EQ(notifier.PingInterval() > ServiceNotifier::Clock::duration::zero(), c.watchdog)
            << (c.pid ? c.pid : "(unset)");
    }
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(ServiceNotifier::FromEnvironment().Active());
}

}  // namespace
}  // namespace qvr::runner
