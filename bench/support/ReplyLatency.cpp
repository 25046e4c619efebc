/*
 * Times replies by port with a steady clock. MarkSent stores a start time that MarkHandled
 * subtracts from its own; samples go in the port's slot, and Samples joins the slots in port
 * order. Clear drops samples and start times but leaves the handled counts.
 */
#include "bench/support/ReplyLatency.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>

namespace qvr::bench {

std::int64_t MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ReplyLatency::ReplyLatency(int maxPort) : m_slots(static_cast<std::size_t>(maxPort) + 1) {}

void ReplyLatency::MarkSent(int port) {
    m_slots.at(static_cast<std::size_t>(port)).sentNs.store(MonotonicNs());
}

void ReplyLatency::MarkHandled(int port) {
    // Read first, so that the checks below do not lengthen the sample.
    const std::int64_t now = MonotonicNs();
    if (port < 0 || static_cast<std::size_t>(port) >= m_slots.size()) {
        return;
    }
    Slot& slot = m_slots[static_cast<std::size_t>(port)];
    const std::int64_t sent = slot.sentNs.load();
    if (sent != 0 && m_recording.load()) {
        slot.samples.push_back(static_cast<double>(now - sent) * 1e-9);
    }
    slot.handled.fetch_add(1);
}

std::uint64_t ReplyLatency::Handled(int port) const {
    return m_slots.at(static_cast<std::size_t>(port)).handled.load();
}

std::vector<double> ReplyLatency::Samples() const {
    std::vector<double> all;
    for (const Slot& slot : m_slots) {
        all.insert(all.end(), slot.samples.begin(), slot.samples.end());
    }
    return all;
}

void ReplyLatency::Clear() {
    for (Slot& slot : m_slots) {
        slot.samples.clear();
        slot.sentNs.store(0);
    }
}

double Quantile(std::vector<double> values, double q) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    // Nearest rank, counted from 1: with 10 values, q 0.99 gives ceil(9.9) = 10 and so index 9; q
    // 0 gives rank 0, held at index 0.
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

}  // namespace qvr::bench
