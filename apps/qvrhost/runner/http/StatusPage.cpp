/*
 * Renders the status page and the JSON its script draws from. Both start at Model, which merges
 * the main loop's snapshot with the metrics' counts; the row functions then turn parts of that
 * model into table rows, and RenderStatusPage embeds the same model in the page. Tables and
 * embedded data therefore show one state. Text from the host passes through EscapeHtml on its way
 * into a cell and through ScriptSafe on its way into the script element. Nothing here keeps state
 * between calls.
 */
#include "http/StatusPage.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "http/PageAssets.h"

namespace qvr::runner::http {

namespace {

using json = nlohmann::json;

// Compact output on one line. The replace handler puts a replacement character where a string is
// not valid UTF-8; the library's default handler would throw, and one odd device name would cost
// the whole page.
std::string Dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The counts may have seen a frame after the snapshot was taken, so the later of the two times
// wins. With no frame counted the snapshot's value stands, -1 for no contact included.
std::int64_t LastContactOf(const RtuSnapshot& r, const SiteCounts& counts) {
    const auto it = counts.lastFrame.find(r.id);
    return it != counts.lastFrame.end() && it->second > r.lastContact ? it->second : r.lastContact;
}

json ChannelsModel(const SiteSnapshot& s) {
    json out = json::array();
    for (const ChannelSnapshot& c : s.channels) {
        out.push_back({{"name", c.name},
                       {"port", c.port},
                       {"device", c.device},
                       {"up", c.portUp},
                       {"bytesIn", c.bytesIn},
                       {"bytesOut", c.bytesOut},
                       {"framesIn", c.framesIn},
                       {"framesOut", c.framesOut},
                       {"rejects", c.rejectsNoHead + c.rejectsBrokenFrame + c.unmatchedReplies},
                       {"open", c.openCommands}});
    }
    return out;
}

json RtusModel(const SiteSnapshot& s, const SiteCounts& counts) {
    // Looked up by channel name below; a name without a channel gets 0 from operator[], which
    // ContactClass reads as no SLEEP limit.
    std::map<std::string, int> sleepOf;
    for (const ChannelSnapshot& c : s.channels) {
        sleepOf[c.name] = c.sleepSecs;
    }
    json out = json::array();
    for (const RtuSnapshot& r : s.rtus) {
        out.push_back({{"id", r.id},
                       {"channel", r.channel},
                       {"last", LastContactOf(r, counts)},
                       {"sleep", sleepOf[r.channel]}});
    }
    return out;
}

// The open commands, then the settled ones newest first, kOpenShown in all.
json CommandsModel(const SiteSnapshot& s, const SiteCounts& counts) {
    json out = json::array();
    // A command can be open in the snapshot and settled in the counts by now. Its id is noted here
    // so that it appears once, as settled.
    std::set<int> settled;
    for (const SettledCommand& c : counts.recent) {
        settled.insert(c.id);
    }
    // Open commands take their places first: 10 of them leave room for 40 settled ones, and 50
    // leave none. The wait of -1 marks that there is no reply time, and CommandRows leaves that
    // cell blank.
    for (const OpenCommandSnapshot& c : s.openCommands) {
        if (out.size() < kOpenShown && settled.count(c.id) == 0) {
            out.push_back({{"id", c.id},
                           {"rtu", c.rtu},
                           {"channel", c.channel},
                           {"door", c.door},
                           {"state", c.state},
                           {"wait", -1}});
        }
    }
    // Walked from the back because recent holds the newest last.
    for (auto it = counts.recent.rbegin(); it != counts.recent.rend() && out.size() < kOpenShown;
         ++it) {
        out.push_back({{"id", it->id},
                       {"rtu", it->rtu},
                       {"channel", it->channel},
                       {"door", it->door},
                       {"state", it->outcome},
                       {"wait", it->waitSecs}});
    }
    return out;
}

json Model(const SiteSnapshot& s, const SiteCounts& counts) {
    json ports = json::array();
    // Channels may share a port number, and the port is listed once: insert reports true only for
    // the first channel that has it.
    std::set<int> seen;
    for (const ChannelSnapshot& c : s.channels) {
        if (seen.insert(c.port).second) {
            ports.push_back(c.port);
        }
    }
    json outages = json::array();
    for (const PortOutage& o : counts.portOutages) {
        outages.push_back({{"port", o.port}, {"kind", o.kind}, {"start", o.start}, {"end", o.end}});
    }
    json replies = json::array();
    for (const SettledCommand& c : counts.recent) {
        // A negative wait means no reply time and is left out; a reply within 0 s still counts.
        if (c.waitSecs >= 0) {
            replies.push_back(c.waitSecs);
        }
    }
    return {{"taken", s.taken},
            {"silence", s.silenceSecs},
            {"channels", ChannelsModel(s)},
            {"rtus", RtusModel(s, counts)},
            {"commands", CommandsModel(s, counts)},
            {"ports", ports},
            {"outages", outages},
            {"replies", replies}};
}

// A string is taken by its value, since dumping it would show the JSON quotes and escapes in the
// cell; numbers go through Dump.
std::string Text(const json& j) {
    if (j.is_string()) {
        return EscapeHtml(j.get<std::string>());
    }
    return EscapeHtml(Dump(j));
}

// Puts text and cls into the markup as they stand, so callers must pass them escaped already, as
// Text and EscapeHtml return them.
std::string Cell(const std::string& text, const std::string& cls = std::string()) {
    return (cls.empty() ? "<td>" : "<td class=\"" + cls + "\">") + text + "</td>";
}

std::string ChannelRows(const json& channels) {
    std::string out;
    for (const json& c : channels) {
        const bool up = c["up"].get<bool>();
        out += "<tr>" + Cell(Text(c["name"])) + Cell(Text(c["port"]) + " " + Text(c["device"])) +
               Cell(up ? "up" : "down", up ? "up" : "down") +
               Cell(Text(c["bytesIn"]) + " / " + Text(c["bytesOut"]), "n") +
               Cell(Text(c["framesIn"]) + " / " + Text(c["framesOut"]), "n") +
               Cell(Text(c["rejects"]), "n") + Cell(Text(c["open"]), "n") + "</tr>\n";
    }
    return out;
}

// The age is worded and classed here for the given now, while data-last carries the contact time
// itself, -1 for none.
std::string RtuRows(const json& rtus, std::int64_t now, int silence) {
    std::string out;
    for (const json& r : rtus) {
        const std::int64_t last = r["last"].get<std::int64_t>();
        out += "<tr>" + Cell(Text(r["id"])) + Cell(Text(r["channel"])) + "<td class=\"" +
               ContactClass(last, now, r["sleep"].get<int>(), silence) + "\" data-last=\"" +
               std::to_string(last) + "\">" + DescribeAge(last, now) + "</td></tr>\n";
    }
    return out;
}

// %g drops trailing zeros and keeps six significant digits: 2.50 gives "2.5" and 3.0 gives "3".
// That fits well within the 32 characters.
std::string FormatSeconds(double secs) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", secs);
    return buf;
}

std::string CommandRows(const json& commands) {
    std::string out;
    for (const json& c : commands) {
        const double wait = c["wait"].get<double>();
        const std::string state = c["state"].get<std::string>();
        // The state serves as both the cell's text and its class, and a settled command's state is
        // its outcome.
        out += "<tr>" + Cell(Text(c["id"]), "n") + Cell(Text(c["rtu"]), "n") +
               Cell(Text(c["channel"])) + Cell(Text(c["door"])) +
               Cell(wait < 0 ? "" : FormatSeconds(wait) + " s", "n") +
               Cell(EscapeHtml(state), EscapeHtml(state)) + "</tr>\n";
    }
    return out;
}

// The model inside a script element of type JSON: "</" never appears in it as such.
std::string ScriptSafe(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // In JSON text this character can stand only inside a string, where the escape reads back
        // as the same character. The data is unchanged for the script, while no text in it can
        // close the element early.
        if (text[i] == '<') {
            out += "\\u003c";
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// Works in a single pass over the input, so the ampersands it writes are not escaped again. It
// goes byte by byte, and the bytes of a multi-byte UTF-8 character fall to the default case and
// pass unchanged.
std::string EscapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Each unit starts at two of it, so the wording never needs a singular: 119 gives "119 s ago", 120
// gives "2 min ago", 7200 gives "2 h ago" and 172800 gives "2 d ago". Division rounds down, so 179
// s is still 2 min.
std::string DescribeAge(std::int64_t lastContact, std::int64_t now) {
    if (lastContact < 0) {
        return "never";
    }
    // A contact can be later than now, as the counts may be newer than the snapshot; it then shows
    // as 0 s.
    const std::int64_t s = std::max<std::int64_t>(0, now - lastContact);
    if (s < 120) {
        return std::to_string(s) + " s ago";
    }
    if (s < 7200) {
        return std::to_string(s / 60) + " min ago";
    }
    if (s < 172800) {
        return std::to_string(s / 3600) + " h ago";
    }
    return std::to_string(s / 86400) + " d ago";
}

// Silence is tested before sleep, so an RTU past both limits shows as silent. A limit of 0 or less
// is switched off, but an RTU without contact is silent even then.
const char* ContactClass(std::int64_t lastContact, std::int64_t now, int sleepSecs,
                         int silenceSecs) {
    if (lastContact < 0) {
        return "silent";
    }
    const std::int64_t age = now - lastContact;
    if (silenceSecs > 0 && age > silenceSecs) {
        return "silent";
    }
    if (sleepSecs > 0 && age > sleepSecs) {
        return "sleep";
    }
    return "ok";
}

std::string PageStateJson(const SiteSnapshot& snapshot, const SiteCounts& counts) {
    return Dump(Model(snapshot, counts));
}

std::string RenderStatusPage(const SiteSnapshot& snapshot, const SiteCounts& counts) {
    // Built once and used for the tables and the embedded JSON alike, so the script starts from
    // what the tables show.
    const json model = Model(snapshot, counts);
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>qvrhost</title><link rel=\"icon\" href=\"data:,\"><style>";
    page += kPageStyle;
    page += "</style></head><body>\n<h1>qvrhost " + EscapeHtml(snapshot.version) +
            "</h1><div id=\"state\">as of the request</div><div id=\"lost\"></div>\n";
    page +=
        "<h2>Channels</h2><div class=\"wrap\"><table><thead><tr><th>channel</th><th>port</th>"
        "<th>state</th><th>bytes in / out</th><th>frames in / out</th><th>rejects</th>"
        "<th>open</th></tr></thead><tbody id=\"channels\">\n" +
        ChannelRows(model["channels"]) + "</tbody></table></div>\n";
    // Ages are reckoned from the moment the snapshot was taken, not from the request, so they
    // agree with the rest of the snapshot.
    page +=
        "<h2>RTUs</h2><div class=\"wrap\"><table><thead><tr><th>RTU</th><th>channel</th>"
        "<th>last contact</th></tr></thead><tbody id=\"rtus\">\n" +
        RtuRows(model["rtus"], snapshot.taken, snapshot.silenceSecs) + "</tbody></table></div>\n";
    page += "<h2>Ports, last hour</h2><div id=\"strips\"></div>\n";
    page +=
        "<h2>Last commands</h2><div class=\"wrap\"><table><thead><tr><th>id</th><th>RTU</th>"
        "<th>channel</th><th>door</th><th>wait</th><th>state</th></tr></thead>"
        "<tbody id=\"commands\">\n" +
        CommandRows(model["commands"]) + "</tbody></table></div>\n";
    page +=
        "<h2>Reply times</h2><svg id=\"plot\" class=\"plot\" viewBox=\"0 0 500 110\">"
        "</svg>\n";
    // The data element comes before the script, so it is already in the document when the script
    // runs.
    page += "<script type=\"application/json\" id=\"model\">" + ScriptSafe(Dump(model)) +
            "</script>\n<script>";
    page += kPageScript;
    page += "</script></body></html>\n";
    return page;
}

}  // namespace qvr::runner::http
