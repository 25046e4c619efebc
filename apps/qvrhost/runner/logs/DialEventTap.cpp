/*
 * Forwards dial texts to the relay and log reports to the log, and publishes an event on the bus
 * for both. The channel's address is the key to the name and port an event carries, so NameChannel
 * must run before the channel's first event and ForgetChannel before the address can be reused.
 * The lock covers only that table.
 */
#include "logs/DialEventTap.h"

#include "core/TextCodec.h"

namespace qvr::runner {

namespace {
// A dial text ends in a carriage return; the event carries the text without it.
std::string WithoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
        text.pop_back();
    }
    return text;
}
}  // namespace

void DialEventTap::NameChannel(const CQVRAcqThread& channel, const std::string& name,
                               int dialPort) {
    std::unique_lock<std::shared_mutex> lock(m_namesMutex);
    m_names[&channel] = {name, dialPort};
}

void DialEventTap::ForgetChannel(const CQVRAcqThread& channel) {
    std::unique_lock<std::shared_mutex> lock(m_namesMutex);
    m_names.erase(&channel);
}

// Returns a copy, so no lock is held while publishing. An unknown channel gives an empty name and
// port -1.
DialEventTap::Named DialEventTap::NameOf(const CQVRAcqThread& channel) const {
    std::shared_lock<std::shared_mutex> lock(m_namesMutex);
    const auto it = m_names.find(&channel);
    return it == m_names.end() ? Named{} : it->second;
}

int DialEventTap::AddRelayString(const CQVRAcqThread& channel, int port, const Text& text) {
    // Without a relay the result is -1 and nothing is published.
    const int result = m_relay ? m_relay->AddRelayString(channel, port, text) : -1;
    if (result == 0) {
        m_bus.Publish(
            MakeDialTextEvent(NameOf(channel).name, port, WithoutLineEnd(GbkToUtf8(text))));
    }
    return result;
}

void DialEventTap::Report(const CQVRAcqThread& channel, int kind, int id, int level,
                          const Text& text) {
    // The relay logs nothing but the modem's result codes, as channel lines.
    const Named named = NameOf(channel);
    m_bus.Publish(MakeDialResultEvent(named.name, named.dialPort, GbkToUtf8(text)));
    m_log.Report(channel, kind, id, level, text);
}

}  // namespace qvr::runner
