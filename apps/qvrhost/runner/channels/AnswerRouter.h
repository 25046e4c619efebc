// Hands each channel's answer notices to that channel's care, counts its frames and publishes
// the frames its RTUs sent.
#pragma once

#include <atomic>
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
    // Every frame asks: a thread keeps what it found last, with the table's version, and
    // takes the lock only when the table changed since (a reload) or it asks for another
    // channel.
    RoutedChannel Find(CQVRAcqThread& channel);
    EventBus& m_bus;
    std::shared_mutex m_mutex;  // a reload changes the channels while the others run
    std::map<const CQVRAcqThread*, RoutedChannel> m_channels;
    // The table's version: new with every Route, and never the same in two routers, so that
    // what a thread kept of another (or of one gone) is never taken for this one's.
    std::atomic<std::uint64_t> m_version{0};
};

}  // namespace qvr::runner
