/*
 * Turns the counters of the given channels into one text table: a header row, then a row for each
 * channel in the order given. Each atomic is loaded on its own, so a row printed while its channel
 * works can mix values a moment apart. Dial and reject counts are not kept in the status; they are
 * fetched for each row from the relay and the channel object.
 */
#include "channels/ChannelStatus.h"

#include <cstdio>

#include "core/TextCodec.h"
#include "host/DateTime.h"
#include "host/ModemRelay.h"
#include "protocols/LinkProtocol.h"

namespace qvr::runner {

const char* PortStateName(const ChannelStatus& status) {
    // Outage comes before the open flag: with both set, the port reads "lost", not "open".
    if (status.inOutage.load()) {
        return "lost";
    }
    return status.portOpen.load() ? "open" : "closed";
}

std::string FormatStatusTable(const std::vector<const ChannelStatus*>& channels,
                              const ModemRelay* relay) {
    std::string out;
    char row[512];
    // These column widths repeat those of the row format below; change both together or headings
    // and values drift apart.
    std::snprintf(row, sizeof row,
                  "%-16s %9s %9s %7s %7s %8s %10s %7s %6s %7s %5s %6s %7s %7s  %s\n", "channel",
                  "bytes-in", "bytes-out", "frm-in", "frm-out", "rej-head", "rej-broken", "wakeup",
                  "dial", "modem", "sent", "failed", "gaveup", "outage", "last-outage");
    out += row;
    for (const ChannelStatus* c : channels) {
        ModemRelay::Counters relayCounts;
        // A direct-mode channel (dialPort -1) has no relay port to ask, so its row shows the
        // counters as they are default-made.
        if (relay && c->dialPort >= 0) {
            relayCounts = relay->CountersOf(c->dialPort);
        }
        const protocols::LinkRejects rejects =
            c->channel ? protocols::LinkRejectsOf(*c->channel) : protocols::LinkRejects{};
        const std::int64_t last = c->lastOutage.load();
        // Only a negative value means no outage; 0 is a real time, the zero date-time itself.
        const std::string lastText =
            last < 0 ? std::string("-") : DateTime::FromSeconds(last).Format();
        const std::string name = EscapeControlBytes(c->name);
        std::snprintf(
            row, sizeof row,
            "%-16s %9llu %9llu %7llu %7llu %8llu %10llu %7llu %6llu %7llu %5llu %6llu %7llu %7llu  "
            "%s\n",
            name.c_str(), static_cast<unsigned long long>(c->bytesIn.load()),
            static_cast<unsigned long long>(c->bytesOut.load()),
            static_cast<unsigned long long>(c->framesIn.load()),
            static_cast<unsigned long long>(c->framesOut.load()),
            static_cast<unsigned long long>(rejects.noHead),
            static_cast<unsigned long long>(rejects.brokenFrame),
            static_cast<unsigned long long>(c->wakeups.load()),
            static_cast<unsigned long long>(relayCounts.dialTexts),
            static_cast<unsigned long long>(relayCounts.resultCodes),
            static_cast<unsigned long long>(c->sent.load()),
            static_cast<unsigned long long>(c->failed.load()),
            static_cast<unsigned long long>(c->givenUp.load()),
            static_cast<unsigned long long>(c->outages.load()), lastText.c_str());
        out += row;
    }
    return out;
}

}  // namespace qvr::runner
