/*
 * Hands published events to bounded queues, one for each subscription. Publish tests the joined
 * kind mask, collects the matching subscriptions under the bus's lock, and offers them the event
 * after releasing it; from there on each queue has its own lock. What a full queue refuses is
 * counted in m_lost, and either the next Offer that finds room or a Take that empties the queue
 * turns the count into a lost event.
 */
#include "events/EventBus.h"

#include <algorithm>

namespace qvr::runner {

void EventSubscription::Offer(const EventPtr& event) {
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queue.size() >= m_capacity) {
            ++m_lost;
            return;
        }
        wasEmpty = m_queue.empty();
        // The consumer made room: the events it missed are told here, before the next one.
        if (m_lost > 0) {
            // The lost event takes no account of the capacity: with a capacity of 3 and 2 events
            // queued, the queue ends up holding 4.
            m_queue.push_back(MakeLostEvent(m_lost));
            m_lost = 0;
        }
        m_queue.push_back(event);
    }
    m_ready.notify_one();
    // Only the step from empty to filled calls m_notify, so a consumer woken by it has to drain
    // the queue or it hears nothing of later events.
    if (wasEmpty && m_notify) {
        m_notify();
    }
}

std::vector<EventPtr> EventSubscription::Take(std::size_t max) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<EventPtr> out;
    while (out.size() < max && !m_queue.empty()) {
        out.push_back(std::move(m_queue.front()));
        m_queue.pop_front();
    }
    // The dropped events came after all that was queued, so their count is told last; when max is
    // already reached, it stays for the next call.
    if (out.size() < max && m_queue.empty() && m_lost > 0) {
        out.push_back(MakeLostEvent(m_lost));
        m_lost = 0;
    }
    return out;
}

bool EventSubscription::WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A count alone ends the wait, because Take makes an event of it even when the queue is empty.
    return m_ready.wait_for(lock, timeout, [this] { return !m_queue.empty() || m_lost > 0; });
}

std::uint64_t EventSubscription::PendingLost() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lost;
}

std::size_t EventSubscription::Queued() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}

std::shared_ptr<EventSubscription> EventBus::Subscribe(EventKinds kinds, std::size_t capacity,
                                                       std::function<void()> notify) {
    auto s = std::make_shared<EventSubscription>(kinds, std::max<std::size_t>(capacity, 1),
                                                 std::move(notify));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_subscriptions.push_back(s);
    NoteWantedLocked();
    return s;
}

void EventBus::Unsubscribe(const std::shared_ptr<EventSubscription>& subscription) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_subscriptions.erase(std::remove(m_subscriptions.begin(), m_subscriptions.end(), subscription),
                          m_subscriptions.end());
    NoteWantedLocked();
}

// Built anew from all subscriptions, since another one may still want a kind that the removed one
// had. The caller holds m_mutex.
void EventBus::NoteWantedLocked() {
    EventKinds wanted = 0;
    for (const auto& s : m_subscriptions) {
        wanted |= s->Kinds();
    }
    m_wanted.store(wanted, std::memory_order_release);
}

void EventBus::Publish(const EventPtr& event) {
    if (!event) {
        return;
    }
    // Most events of a runner without watchers go nowhere: they take no lock.
    if (!Wants(event->kind)) {
        return;
    }
    const auto bit = static_cast<EventKinds>(event->kind);
    std::vector<std::shared_ptr<EventSubscription>> targets;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& s : m_subscriptions) {
            if (s->Kinds() & bit) {
                targets.push_back(s);
            }
        }
    }
    // With the bus's lock released, a notify callback can call Subscribe or Unsubscribe without a
    // deadlock, and targets keeps a subscription alive that is removed meanwhile.
    for (const auto& s : targets) {
        s->Offer(event);
    }
}

std::size_t EventBus::Subscribers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_subscriptions.size();
}

}  // namespace qvr::runner
