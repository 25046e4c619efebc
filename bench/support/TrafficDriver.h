// Live traffic through the real qvrhost process: N direct-mode channels, each on a
// pseudo-terminal whose far end the driver plays as that channel's one RTU, and commands
// sent through the control socket in a closed loop. Each channel has one command on its
// way at a time: when its frame reaches the line, the RTU answers it and the channel's next
// command is sent. Used by the scale and soak programs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qvr::bench {

struct TrafficOptions {
    int channels = 1;
    // The ledger in this file (made afresh, removed at the end); empty: in memory.
    std::string ledgerFile;
    // Control connections that send the commands.
    int senders = 4;
    // The runner serves [http] on a free loopback port (see Scrape).
    bool http = false;
};

// What happened since the last Take.
struct TrafficSample {
    std::uint64_t commands = 0;      // frames that reached the line
    std::vector<double> toLine;      // seconds from a send request to its frame's last byte
    std::vector<double> sendAnswer;  // seconds from a send request to its answer
    double cpuSeconds = 0;           // qvrhost's user and system time
    double wallSeconds = 0;
};

class TrafficDriver {
public:
    explicit TrafficDriver(TrafficOptions options);
    ~TrafficDriver();
    TrafficDriver(const TrafficDriver&) = delete;
    TrafficDriver& operator=(const TrafficDriver&) = delete;

    // Starts qvrhost, sends every channel its first command and waits until every RTU has
    // been woken and its first frame has come. False with a reason.
    bool Start(std::string& error);
    // The figures since the previous Take (or Start).
    TrafficSample Take();
    // Waits until at least this many commands reached the line since Start; false when
    // traffic stopped (error() says why).
    bool AwaitCommands(std::uint64_t total, std::string& error);
    std::uint64_t CommandsSoFar() const;
    // One status request on a connection of its own: seconds to its whole answer, or a
    // negative value on failure.
    double StatusSeconds();
    // Asks for the status this many times a second on a connection of its own (0: stops).
    void PollStatus(int perSecond);
    // With options.http: one GET of path on a connection of its own; seconds to the whole
    // answer (bytes: its size), or a negative value on failure.
    double Scrape(const std::string& path, std::size_t* bytes = nullptr);
    // qvrhost's resident set, in bytes.
    std::uint64_t ResidentBytes() const;
    // Stops the traffic and qvrhost.
    void Stop();
    // What went wrong in the traffic; empty while all is well.
    std::string Error() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace qvr::bench
