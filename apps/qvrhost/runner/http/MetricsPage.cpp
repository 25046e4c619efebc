/*
 * Renders the metrics page from a snapshot of the site's state and from counts kept by event.
 * RenderMetrics passes one MetricsText through the section writers, adds the families that concern
 * the whole host, and returns the collected text. The order of the calls is the order on the page,
 * and a family is declared before its samples are written. The snapshot and the counts are only
 * read.
 */
#include "http/MetricsPage.h"

#include <map>

#include "http/MetricsText.h"

namespace qvr::runner::http {

namespace {

using Labels = MetricLabels;

// Goes through the channels again for each family, because the samples of one family have to stand
// together under its heading; a single loop writing all families would mix them. A channel without
// traffic still gets its samples, with the value 0.
void WriteChannels(MetricsText& m, const SiteSnapshot& s) {
    m.Family("qvr_channel_bytes_received_total", "counter", "Bytes read from the channel's port.");
    for (const ChannelSnapshot& c : s.channels) {
        m.Sample("qvr_channel_bytes_received_total", Labels{{"channel", c.name}}, c.bytesIn);
    }
    m.Family("qvr_channel_bytes_sent_total", "counter", "Bytes written to the channel's port.");
    for (const ChannelSnapshot& c : s.channels) {
        m.Sample("qvr_channel_bytes_sent_total", Labels{{"channel", c.name}}, c.bytesOut);
    }
    m.Family("qvr_channel_frames_total", "counter",
             "LINK frames of the channel: in from its RTUs, out as commands.");
    for (const ChannelSnapshot& c : s.channels) {
        m.Sample("qvr_channel_frames_total", Labels{{"channel", c.name}, {"direction", "in"}},
                 c.framesIn);
        m.Sample("qvr_channel_frames_total", Labels{{"channel", c.name}, {"direction", "out"}},
                 c.framesOut);
    }
    m.Family("qvr_link_rejects_total", "counter",
             "Bytes the LINK protocol set aside as foreign, by reason.");
    // The three reasons are separate samples of one family, so that adding them up gives the
    // channel's total.
    for (const ChannelSnapshot& c : s.channels) {
        m.Sample("qvr_link_rejects_total", Labels{{"channel", c.name}, {"reason", "no_head"}},
                 c.rejectsNoHead);
        m.Sample("qvr_link_rejects_total", Labels{{"channel", c.name}, {"reason", "broken_frame"}},
                 c.rejectsBrokenFrame);
        m.Sample("qvr_link_rejects_total",
                 Labels{{"channel", c.name}, {"reason", "unmatched_reply"}}, c.unmatchedReplies);
    }
    m.Family("qvr_commands_open", "gauge", "Commands of the channel without an outcome yet.");
    for (const ChannelSnapshot& c : s.channels) {
        m.Sample("qvr_commands_open", Labels{{"channel", c.name}},
                 static_cast<double>(c.openCommands));
    }
    m.Family("qvr_channel_thread_up", "gauge", "1 while the channel's thread runs.");
    for (const ChannelSnapshot& c : s.channels) {
        m.Sample("qvr_channel_thread_up", Labels{{"channel", c.name}}, c.threadAlive ? 1.0 : 0.0);
    }
}

void WritePorts(MetricsText& m, const SiteSnapshot& s, const SiteCounts& counts) {
    // A port two channels share shows once, up when any of them has it open.
    std::map<int, bool> up;
    for (const ChannelSnapshot& c : s.channels) {
        // A port not seen before starts as false in the map, and the "or" keeps it true once a
        // channel has it open: closed in the first channel and open in the second gives true, in
        // either order.
        up[c.port] = up[c.port] || c.portUp;
    }
    m.Family("qvr_port_up", "gauge", "1 while the port is open.");
    for (const auto& [port, isUp] : up) {
        m.Sample("qvr_port_up", Labels{{"port", std::to_string(port)}}, isUp ? 1.0 : 0.0);
    }
    m.Family("qvr_port_outages_total", "counter",
             "Port outages: lost while open, or unavailable when opened.");
    for (const auto& [port, isUp] : up) {
        (void)isUp;
        // Both kinds are written for each port, with 0 when nothing was counted, so that a series
        // exists before its first outage and the rise from 0 to 1 can be seen. The loop follows
        // the snapshot's ports: an outage counted for a port that no channel has now is not shown.
        for (const char* kind : {"lost", "unavailable"}) {
            const auto it = counts.outages.find({port, kind});
            m.Sample("qvr_port_outages_total",
                     Labels{{"port", std::to_string(port)}, {"kind", kind}},
                     it == counts.outages.end() ? std::uint64_t{0} : it->second);
        }
    }
}

void WriteRtus(MetricsText& m, const SiteSnapshot& s, const SiteCounts& counts) {
    m.Family("qvr_rtu_last_contact_seconds", "gauge",
             "Unix time of the RTU's last contact; absent before the first.");
    for (const RtuSnapshot& r : s.rtus) {
        // The later of two times wins: the snapshot's last contact and the last frame in the
        // counts. With 1000 and 1060 the sample is 1060; with 1000 and no frame it is 1000. If the
        // result is negative there was no contact yet, and the RTU gets no sample.
        std::int64_t last = r.lastContact;
        const auto it = counts.lastFrame.find(r.id);
        if (it != counts.lastFrame.end() && it->second > last) {
            last = it->second;
        }
        if (last >= 0) {
            m.Sample("qvr_rtu_last_contact_seconds", Labels{{"rtu", std::to_string(r.id)}},
                     static_cast<double>(last));
        }
    }
}

void WriteCommands(MetricsText& m, const SiteCounts& counts) {
    m.Family("qvr_commands_total", "counter", "Settled commands by the door they came through.");
    // Only pairs that are in the map are written: unlike a port's outages, a door and outcome
    // without any command have no sample, not a 0.
    for (const auto& [key, n] : counts.commands) {
        m.Sample("qvr_commands_total", Labels{{"door", key.first}, {"outcome", key.second}}, n);
    }
    m.Family("qvr_command_reply_seconds", "histogram",
             "From a command's last frame to its answer, in whole seconds of the host clock.");
    // Without labels: the reply times of all channels and RTUs go into one histogram.
    m.Histogram("qvr_command_reply_seconds", {}, counts.replies);
    m.Family("qvr_dials_total", "counter", "Result codes the modems gave to dial texts.");
    for (const auto& [result, n] : counts.dials) {
        m.Sample("qvr_dials_total", Labels{{"result", result}}, n);
    }
}

}  // namespace

std::string RenderMetrics(const SiteSnapshot& snapshot, const SiteCounts& counts) {
    MetricsText m;
    WriteChannels(m, snapshot);
    WritePorts(m, snapshot, counts);
    WriteRtus(m, snapshot, counts);
    WriteCommands(m, counts);
    m.Family("qvr_ledger_writable", "gauge", "1 while the ledger file takes writes.");
    m.Sample("qvr_ledger_writable", {}, snapshot.ledgerWritable ? 1.0 : 0.0);
    m.Family("qvr_ledger_write_errors_total", "counter",
             "Ledger outages: times a write to the ledger file failed after one that succeeded.");
    m.Sample("qvr_ledger_write_errors_total", {}, snapshot.ledgerWriteErrors);
    // A negative value leaves out the whole family, heading included, so that having no broker
    // state to show is not mistaken for a broken connection, which is written as 0.
    if (snapshot.brokerConnected >= 0) {
        m.Family("qvr_broker_connected", "gauge",
                 "1 while the broker has accepted the bridge's connection.");
        m.Sample("qvr_broker_connected", {}, snapshot.brokerConnected == 1 ? 1.0 : 0.0);
    }
    m.Family("qvr_events_lost_total", "counter",
             "Events the metrics' queue could not take; counts above miss that many.");
    m.Sample("qvr_events_lost_total", {}, counts.lostEvents);
    m.Family("qvr_build_info", "gauge", "The build of qvrhost serving this.");
    // The value is always 1; what the sample tells is in its version label.
    m.Sample("qvr_build_info", Labels{{"version", snapshot.version}}, 1.0);
    return m.Text();
}

}  // namespace qvr::runner::http
