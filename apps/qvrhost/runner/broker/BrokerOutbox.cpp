/*
 * Moves messages from a waiting deque into a map of those in flight, keyed by message id, and out
 * again on acknowledgement. The caller publishes Next(), then calls MarkHandedOver with the id it
 * got, or DiscardNext. Drops add to one counter, which TakeLost reads and clears.
 */
#include "broker/BrokerOutbox.h"

#include <algorithm>
#include <vector>

namespace qvr::runner {

void BrokerOutbox::Push(BrokerMessage message) {
    // With capacity 3, one waiting and two in flight, the waiting one is dropped for the new
    // message.
    while (!m_waiting.empty() && m_waiting.size() + m_inFlight.size() >= m_capacity) {
        m_waiting.pop_front();
        ++m_lost;
    }
    if (m_inFlight.size() >= m_capacity) {
        // Everything is in flight: the newest is the one that cannot be kept.
        ++m_lost;
        return;
    }
    m_waiting.push_back(std::move(message));
}

void BrokerOutbox::DiscardNext() {
    if (m_waiting.empty()) {
        return;
    }
    m_waiting.pop_front();
    ++m_lost;
}

void BrokerOutbox::MarkHandedOver(int mid) {
    if (m_waiting.empty()) {
        return;
    }
    // The sequence keeps the sending order, which the map does not: it sorts by id, and MQTT ids
    // wrap round.
    m_inFlight[mid] = InFlightMessage{m_nextSequence++, std::move(m_waiting.front())};
    m_waiting.pop_front();
}

bool BrokerOutbox::Acknowledge(int mid, BrokerMessage& out) {
    const auto it = m_inFlight.find(mid);
    if (it == m_inFlight.end()) {
        return false;
    }
    out = std::move(it->second.message);
    m_inFlight.erase(it);
    return true;
}

void BrokerOutbox::ConnectionLost() {
    std::vector<InFlightMessage> back;
    back.reserve(m_inFlight.size());
    for (auto& [mid, m] : m_inFlight) {
        back.push_back(std::move(m));
    }
    m_inFlight.clear();
    std::sort(back.begin(), back.end(), [](const InFlightMessage& a, const InFlightMessage& b) {
        return a.sequence < b.sequence;
    });
    // Backwards, because each push_front lands ahead of the last: 3, 2, 1 go in and stand as 1, 2,
    // 3.
    for (auto it = back.rbegin(); it != back.rend(); ++it) {
        m_waiting.push_front(std::move(it->message));
    }
}

std::uint64_t BrokerOutbox::TakeLost() {
    const std::uint64_t lost = m_lost;
    m_lost = 0;
    return lost;
}

}  // namespace qvr::runner
