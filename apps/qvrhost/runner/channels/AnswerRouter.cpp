#include "channels/AnswerRouter.h"

#include <mutex>

#include "events/RunnerEvent.h"
#include "host/DateTime.h"

namespace qvr::runner {

AnswerRouter::AnswerRouter(const std::vector<RoutedChannel>& channels, EventBus& bus) : m_bus(bus) {
    Route(channels);
}

void AnswerRouter::Route(const std::vector<RoutedChannel>& channels) {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_channels.clear();
    for (const RoutedChannel& c : channels) {
        m_channels[c.object] = c;
    }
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
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    const auto it = m_channels.find(&channel);
    return it == m_channels.end() ? RoutedChannel{} : it->second;
}

}  // namespace qvr::runner
