// The control client's waits and the signals that end them: a signal that comes before a wait
// begins must end that wait as surely as one that comes during it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "ControlClient.h"

using qvr::ctl::ControlClient;

namespace {

// A listening Unix-domain socket in a directory of its own, and the runner's end of one
// connection to it.
class ClientAndServer : public testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/qvr-ctl-client-test-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_dir = templ;
        m_path = m_dir + "/control.sock";
        m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(m_listener, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, m_path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(bind(m_listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(m_listener, 1), 0);
        std::string error;
        ASSERT_TRUE(client.Connect(m_path, error)) << error;
        m_server = accept(m_listener, nullptr, nullptr);
        ASSERT_GE(m_server, 0);
        ASSERT_EQ(pipe2(m_interrupt, O_CLOEXEC | O_NONBLOCK), 0);
    }

    void TearDown() override {
        client.Close();
        for (const int fd : {m_server, m_listener, m_interrupt[0], m_interrupt[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        unlink(m_path.c_str());
        rmdir(m_dir.c_str());
    }

    void ServerSends(const std::string& text) {
        ASSERT_EQ(write(m_server, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // What a signal handler does.
    void Interrupt() { ASSERT_EQ(write(m_interrupt[1], "x", 1), 1); }

    // ReadLine with no time limit, given 5 s to return; if it does not, the server sends a
    // line so that the test ends (and fails) instead of hanging.
    ControlClient::ReadResult ReadWithoutLimit(std::string& line) {
        auto result = std::async(std::launch::async, [&] { return client.ReadLine(line, -1); });
        if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "ReadLine(-1) still waits 5 s after the interrupt";
            ServerSends("unblock\n");
        }
        return result.get();
    }

    ControlClient client;
    int m_interrupt[2] = {-1, -1};

private:
    std::string m_dir, m_path;
    int m_listener = -1, m_server = -1;
};

TEST_F(ClientAndServer, AnInterruptBeforeAWaitWithoutLimitEndsIt) {
    client.SetInterruptDescriptor(m_interrupt[0]);
    Interrupt();  // the signal came between the last check and the wait
    std::string line;
    EXPECT_EQ(ReadWithoutLimit(line), ControlClient::ReadResult::Interrupted);
    // It stays told: every later wait ends too.
    EXPECT_EQ(client.ReadLine(line, 2000), ControlClient::ReadResult::Interrupted);
}

TEST_F(ClientAndServer, AnInterruptDuringAWaitEndsIt) {
    client.SetInterruptDescriptor(m_interrupt[0]);
    std::string line;
    auto result = std::async(std::launch::async, [&] { return client.ReadLine(line, 10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Interrupt();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), ControlClient::ReadResult::Interrupted);
}

TEST_F(ClientAndServer, LinesAndTimeOutsWhileNotInterrupted) {
    client.SetInterruptDescriptor(m_interrupt[0]);
    ServerSends("one\ntwo\n");
    std::string line;
    ASSERT_EQ(client.ReadLine(line, 2000), ControlClient::ReadResult::Line);
    EXPECT_EQ(line, "one");
    ASSERT_EQ(client.ReadLine(line, 2000), ControlClient::ReadResult::Line);
    EXPECT_EQ(line, "two");
    EXPECT_EQ(client.ReadLine(line, 50), ControlClient::ReadResult::Timeout);
}

}  // namespace
