// What waits to go to the broker: outcomes and events, in the order they came, at most a
// fixed number. When it is full the oldest waiting message goes first, and the outbox counts
// it; the bridge tells that count once it is connected again.
//
// A message handed to the broker stays here, in flight, until the broker acknowledges it; a
// connection that is lost first puts the messages in flight back at the head, in their order,
// to go again on the next connection. Pure: one thread uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace qvr::runner {

constexpr std::size_t kBrokerOutboxLength = 10000;

struct BrokerMessage {
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = false;
    int command = 0;  // an outcome's command id, to be marked delivered; 0 for the others
};

class BrokerOutbox {
public:
    explicit BrokerOutbox(std::size_t capacity = kBrokerOutboxLength)
        : m_capacity(capacity < 1 ? 1 : capacity) {}

    // Waiting and in flight together stay within the capacity.
    void Push(BrokerMessage message);
    bool HasWaiting() const { return !m_waiting.empty(); }
    std::size_t Waiting() const { return m_waiting.size(); }
    std::size_t InFlight() const { return m_inFlight.size(); }
    // The oldest waiting message, for the broker.
    const BrokerMessage& Next() const { return m_waiting.front(); }
    // Next() cannot be published at all: it is dropped and counted as lost.
    void DiscardNext();
    // Next() was handed to the broker under that message id: it is in flight.
    void MarkHandedOver(int mid);
    // The broker has the message of that id; it leaves. False (out untouched) for an id
    // that is not in flight.
    bool Acknowledge(int mid, BrokerMessage& out);
    // The connection went: what was in flight waits again, first, in the order it was sent.
    void ConnectionLost();
    // Messages dropped since the last call; the count starts again from zero.
    std::uint64_t TakeLost();
    std::uint64_t Lost() const { return m_lost; }
    // Counts messages lost before they reached the outbox (a queue in front of it overflowed).
    void AddLost(std::uint64_t count) { m_lost += count; }

private:
    struct InFlightMessage {
        std::uint64_t sequence;
        BrokerMessage message;
    };

    const std::size_t m_capacity;
    std::deque<BrokerMessage> m_waiting;
    std::map<int, InFlightMessage> m_inFlight;  // by message id
    std::uint64_t m_nextSequence = 0;
    std::uint64_t m_lost = 0;
};

// The wait before the next attempt to connect: 1 s, doubling up to 60 s; after a good
// connection it starts again from 1 s.
class ReconnectBackoff {
public:
    static constexpr int kFirstSecs = 1;
    static constexpr int kLongestSecs = 60;

    // The wait before the next attempt; each call doubles the one after.
    int NextWaitSecs() {
        const int wait = m_next;
        m_next = m_next >= kLongestSecs / 2 ? kLongestSecs : m_next * 2;
        return wait;
    }
    void Reset() { m_next = kFirstSecs; }

private:
    int m_next = kFirstSecs;
};

}  // namespace qvr::runner
