// The one way to follow what happens in a running host: subscribe to a set of event kinds
// and take the events from a bounded queue of your own.
//
// Publishing never waits for a consumer: a channel thread publishes, the event is appended to
// each matching queue that has room, and a full queue only counts what it could not take.
// When its consumer catches up, the queue gives one "lost" event with that count in the place
// where the events went missing, then carries on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "events/RunnerEvent.h"

namespace qvr::runner {

constexpr std::size_t kDefaultEventQueueLength = 10000;

class EventSubscription {
public:
    EventSubscription(EventKinds kinds, std::size_t capacity, std::function<void()> notify)
        : m_kinds(kinds), m_capacity(capacity), m_notify(std::move(notify)) {}

    EventKinds Kinds() const { return m_kinds; }

    // Up to max events in the order they were published, a "lost" event where some were
    // dropped.
    std::vector<EventPtr> Take(std::size_t max);
    // Waits until an event can be taken or the time is up; true when one can.
    bool WaitFor(std::chrono::milliseconds timeout);
    // Events dropped so far and not yet told.
    std::uint64_t PendingLost() const;
    std::size_t Queued() const;

    // The publishing side.
    void Offer(const EventPtr& event);

private:
    const EventKinds m_kinds;
    const std::size_t m_capacity;
    const std::function<void()> m_notify;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<EventPtr> m_queue;
    std::uint64_t m_lost = 0;  // dropped since the last "lost" event
};

class EventBus {
public:
    // kinds: a mask of EventKind bits; capacity: the queue's length. notify, when given, is
    // called (on the publishing thread, without the queue's lock) each time an event arrives
    // in an empty queue: a consumer that waits on something else than WaitFor wakes up there.
    // It may still be called shortly after Unsubscribe, by a publish under way.
    std::shared_ptr<EventSubscription> Subscribe(EventKinds kinds,
                                                 std::size_t capacity = kDefaultEventQueueLength,
                                                 std::function<void()> notify = {});
    void Unsubscribe(const std::shared_ptr<EventSubscription>& subscription);

    // Any thread; never waits for a consumer.
    void Publish(const EventPtr& event);
    // Whether any subscription takes this kind, without a lock: a publisher asks before it
    // builds an event, so that an event nobody takes costs nothing. A subscription made on
    // another thread meanwhile may see it or not, as it may see a publish under way or not.
    bool Wants(EventKind kind) const {
        return (m_wanted.load(std::memory_order_acquire) & static_cast<EventKinds>(kind)) != 0;
    }
    std::size_t Subscribers() const;

private:
    void NoteWantedLocked();

    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<EventSubscription>> m_subscriptions;
    // The kinds of all subscriptions together; changed only under m_mutex.
    std::atomic<EventKinds> m_wanted{0};
};

}  // namespace qvr::runner
