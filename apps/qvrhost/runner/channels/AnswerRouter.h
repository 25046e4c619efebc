// Hands each channel's answer notices to that channel's care, counts its frames and publishes
// the frames its RTUs sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <vector>

#include "channels/ChannelCommands.h"
#include "channels/ChannelStatus.h"
#include "events/EventBus.h"
#include "host/AnswerNotice.h"

namespace qvr::runner {

// A running channel as the router finds it: its status and its care, both the runner's.
struct RoutedChannel {
    const CQVRAcqThread* object = nullptr;
    ChannelStatus* status = nullptr;
    ChannelCommands* care = nullptr;
};

class AnswerRouter : public IAnswerObserver {
public:
    AnswerRouter(const std::vector<RoutedChannel>& channels, EventBus& bus);
    // The channels a reload left; each notice comes from a running channel's own thread, so
    // what it finds stays until that channel stopped.
    void Route(const std::vector<RoutedChannel>& channels);
    void FrameReceived(CQVRAcqThread& channel) override;
    void RtuAnswered(CQVRAcqThread& channel, int rtuId, const std::uint8_t* payload,
                     std::size_t length) override;

private:
    RoutedChannel Find(CQVRAcqThread& channel);
    EventBus& m_bus;
    std::shared_mutex m_mutex;  // a reload changes the channels while the others run
    std::map<const CQVRAcqThread*, RoutedChannel> m_channels;
};

}  // namespace qvr::runner
