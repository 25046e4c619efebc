// Reply latency per channel: the time from a reply written on the RTU's side to the moment
// the channel's protocol handles it. Ports are small numbers from 1 to a fixed maximum.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace qvr::bench {

class ReplyLatency {
public:
    explicit ReplyLatency(int maxPort);

    // The bench thread, right before it writes a reply for port.
    void MarkSent(int port);
    // The channel's thread, when its protocol handles a frame (one reply in flight per port).
    void MarkHandled(int port);

    std::uint64_t Handled(int port) const;
    // Seconds of every reply handled since the last Clear, all ports. Only while no channel
    // runs, or for a port whose thread has been joined.
    std::vector<double> Samples() const;
    // Only while no channel runs.
    void Clear();
    // Replies handled while not recording are counted but give no sample (warm-up).
    void SetRecording(bool on) { m_recording.store(on); }

private:
    struct Slot {
        std::atomic<std::int64_t> sentNs{0};
        std::atomic<std::uint64_t> handled{0};
        std::vector<double> samples;  // written by the channel's thread only
    };
    std::vector<Slot> m_slots;
    std::atomic<bool> m_recording{false};
};

// The q-quantile (0..1) of values, nearest rank; 0 for none.
double Quantile(std::vector<double> values, double q);

std::int64_t MonotonicNs();

}  // namespace qvr::bench
