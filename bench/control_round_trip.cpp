// The round trip of one request through a running runner's control channel, as a client
// meets it: the request line written, its answer line read. Built for Linux (the Unix socket)
// and for Windows (the named pipe, run under Wine), from the same source through the control
// client's two transports.
//
//   control_round_trip PLACE COUNT LINE   sends LINE COUNT times, one after another, and
//                                         prints "median_us=M p90_us=P count=N"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ControlClient.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: control_round_trip PLACE COUNT LINE\n");
        return 2;
    }
    const std::string place = argv[1];
    const int count = std::atoi(argv[2]);
    const std::string request = argv[3];
    qvr::ctl::ControlClient client;
    std::string error;
    if (!client.Connect(place, error)) {
        std::fprintf(stderr, "control_round_trip: %s: %s\n", place.c_str(), error.c_str());
        return 3;
    }
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        std::string line;
        if (!client.SendLine(request) ||
            client.ReadLine(line, 10000) != qvr::ctl::ControlClient::ReadResult::Line) {
            std::fprintf(stderr, "control_round_trip: no answer to request %d\n", i + 1);
            return 1;
        }
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("median_us=%.1f p90_us=%.1f count=%d\n", micros[micros.size() / 2],
                micros[micros.size() * 9 / 10], count);
    return 0;
}
