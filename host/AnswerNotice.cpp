/*
 * Forwards both notices to a single observer held in an atomic pointer; each notice loads it once,
 * so a concurrent removal cannot null the pointer between check and call.
 */
#include "AnswerNotice.h"

#include <atomic>

namespace {
std::atomic<IAnswerObserver*> g_observer{nullptr};
}

void InstallAnswerObserver(IAnswerObserver* observer) {
    g_observer.store(observer);
}

void NotifyFrameReceived(CQVRAcqThread& channel) {
    if (IAnswerObserver* observer = g_observer.load()) {
        observer->FrameReceived(channel);
    }
}

void NotifyRtuAnswered(CQVRAcqThread& channel, int rtuId, const std::uint8_t* payload,
                       std::size_t length) {
    if (IAnswerObserver* observer = g_observer.load()) {
        observer->RtuAnswered(channel, rtuId, payload, length);
    }
}
