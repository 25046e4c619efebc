// The least a program can do to answer an RTU on a serial line: wait in poll for input, read
// what came, and when a frame has ended (the bytes 10 03) write a fixed answer in one call.
// reply_e2e_bench runs it on the same pseudo-terminal as qvrhost, as the floor of this
// machine: no parsing, no host, no logging.
//
//   reply_floor DEVICE HEX-ANSWER      e.g. reply_floor /dev/pts/7 "10 01 07 01 2F 06 10 03"
//
// Runs until it is killed (SIGTERM) or the line hangs up.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "link/HexText.h"

namespace {

constexpr std::uint8_t kDle = 0x10;
constexpr std::uint8_t kEtx = 0x03;

int OpenRaw(const char* device) {
    const int fd = ::open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        ::close(fd);
        return -1;
    }
    ::cfmakeraw(&tio);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::uint8_t> answer;
    if (argc != 3 || !qvr::link::ParseHex(argv[2], answer) || answer.empty()) {
        std::fprintf(stderr, "usage: reply_floor DEVICE HEX-ANSWER\n");
        return 2;
    }
    const int fd = OpenRaw(argv[1]);
    if (fd < 0) {
        std::fprintf(stderr, "reply_floor: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::uint8_t last = 0;
    std::uint8_t buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return 0;  // hung up
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (last == kDle && buffer[i] == kEtx && !WriteAll(fd, answer)) {
                return 1;
            }
            last = buffer[i];
        }
    }
}
