#include "channels/AnswerRouter.h"

#include <mutex>

#include "events/RunnerEvent.h"
#include "host/DateTime.h"

namespace qvr::runner {

namespace {

// The versions of all routers' tables, one after another; 0 is none.
std::atomic<std::uint64_t> g_lastVersion{0};

std::uint64_t NewVersion() {
    return g_lastVersion.fetch_add(1, std::memory_order_relaxed) + 1;
}

// What this thread found last. Plain values only: nothing to destroy when the thread ends.
struct FoundLast {
    std::uint64_t version = 0;
    const CQVRAcqThread* channel = nullptr;
    RoutedChannel routed;
};
thread_local FoundLast t_foundLast;

}  // namespace

AnswerRouter::AnswerRouter(const std::vector<RoutedChannel>& channels, EventBus& bus) : m_bus(bus) {
    Route(channels);
}

void AnswerRouter::Route(const std::vector<RoutedChannel>& channels) {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_channels.clear();
    for (const RoutedChannel& c : channels) {
        m_channels[c.object] = c;
    }
    m_version.store(NewVersion(), std::memory_order_release);
}

void AnswerRouter::FrameReceived(CQVRAcqThread& channel) {
    if (const RoutedChannel c = Find(channel); c.status) {
        ++c.status->framesIn;
    }
}

void AnswerRouter::RtuAnswered(CQVRAcqThread& channel, int rtuId, const std::uint8_t* payload,
                               std::size_t length) {
    const RoutedChannel c = Find(channel);
    if (!c.status) {
        return;
    }
    const ChannelCommands::AnswerMatch match = c.care->NoteAnswer(rtuId, DateTime::Now());
    if (m_bus.Wants(EventKind::Frame)) {
        m_bus.Publish(
            MakeFrameEvent(c.status->name, rtuId, payload, length, match.ledgerId, match.late));
    }
}

RoutedChannel AnswerRouter::Find(CQVRAcqThread& channel) {
    FoundLast& last = t_foundLast;
    // Pairs with Route's store: a thread that sees the new version sees the new table.
    if (last.channel == &channel && last.version == m_version.load(std::memory_order_acquire)) {
        return last.routed;
    }
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    const auto it = m_channels.find(&channel);
    last.version = m_version.load(std::memory_order_relaxed);  // Route changes it under the lock
    last.channel = &channel;
    last.routed = it == m_channels.end() ? RoutedChannel{} : it->second;
    return last.routed;
}

}  // namespace qvr::runner
