/*
 * Collects the times of the runner's events and rebuilds from them how each command travelled,
 * from due to its outcome. Take files each event line under its command or its channel and moves
 * the start back to the earliest time seen. Format then assigns the channels' dials and wake-up
 * streams to commands by time, so it should run after the last Take. DialWaitNotice uses nothing
 * that was collected and can be called on a line at any point.
 */
#include "DemoTimeline.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace qvr::runner {

namespace {

using json = nlohmann::json;

// The dial-mode channel writes its frame this long after the dial, unless the RTU speaks first.
constexpr long long kConnectWaitSecs = 22;
// Compared with the whole log text, so it has to match the channel's wording exactly.
constexpr char kWakeupText[] = "send wakeup stream";

std::optional<DateTime> TimeOf(const json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) {
        return std::nullopt;
    }
    CivilTime c;
    char tail = 0;
    // Six fields and nothing behind them, or there is no time: tail turns a trailing character
    // into a seventh conversion.
    if (std::sscanf(it->get<std::string>().c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &c.year, &c.month,
                    &c.day, &c.hour, &c.minute, &c.second, &tail) != 6) {
        return std::nullopt;
    }
    return DateTime::FromCivil(c);
}

// Missing and not a string both give the empty string, so callers can compare at once without an
// exception for an odd event.
std::string Text(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The demo's commands carry their number as LINK payload "NN 00": the frame line of a channel
// names the command it carries. 0 for any other line.
int CommandOfFrameText(const std::string& text) {
    // The payload is hexadecimal: "05 00" is command 5, and "0A 00" would be command 10.
    unsigned value = 0;
    char tail = 0;
    if (text.size() != 5 || std::sscanf(text.c_str(), "%2X 00%c", &value, &tail) != 1) {
        return 0;
    }
    return static_cast<int>(value);
}

std::string At(std::optional<long long> secs) {
    return secs ? "+" + std::to_string(*secs) + " s" : std::string("-");
}

}  // namespace

void DemoTimeline::Take(const std::string& jsonLine) {
    const json j = json::parse(jsonLine, nullptr, false);
    if (!j.is_object()) {
        return;
    }
    const std::string kind = Text(j, "event");
    const std::optional<DateTime> time = TimeOf(j, "time");
    if (kind.empty() || !time) {
        return;
    }
    // Keeps the minimum rather than the first arrival, so events that come out of order do not
    // shift the zero point. Any event with a kind and a time counts, even one that is not filed
    // below.
    if (!m_start || *time < *m_start) {
        m_start = *time;
    }
    const std::string channel = Text(j, "channel");
    if (kind == "outcome" && j.contains("id") && j["id"].is_number_integer()) {
        // Creates the entry if this is the first news of the command; otherwise it completes the
        // one that the frame line made.
        Command& c = m_commands[j["id"].get<int>()];
        c.due = TimeOf(j, "due");
        c.answered = TimeOf(j, "answered");
        c.outcome = Text(j, "outcome");
    } else if (kind == "log" && !j.contains("rtu")) {
        const std::string text = Text(j, "text");
        if (text == kWakeupText) {
            m_wakeups[channel].push_back(*time);
        }
        // 0 means that the text is no frame of a command, so no entry is made for it.
        if (const int id = CommandOfFrameText(text)) {
            Command& c = m_commands[id];
            // Keeps the first frame, so a later one for the same command does not move its time.
            if (!c.frame) {
                c.frame = *time;
            }
        }
    } else if (kind == "dial" && j.contains("text")) {
        m_dials[channel].emplace_back(*time, Text(j, "text"));
    } else if (kind == "dial" && j.contains("result")) {
        m_results[channel].emplace_back(*time, Text(j, "result"));
    }
}

// Speaks up only when a dial begins; a dial event that carries a result has no "text" and gives
// the empty string, as does any other line.
std::string DemoTimeline::DialWaitNotice(const std::string& jsonLine) {
    const json j = json::parse(jsonLine, nullptr, false);
    if (!j.is_object() || Text(j, "event") != "dial" || !j.contains("text")) {
        return std::string();
    }
    return "demo: channel " + Text(j, "channel") + " has asked the modem to dial; its fixed " +
           std::to_string(kConnectWaitSecs) +
           " s connection wait begins now: the frame goes out when it is over, or at once "
           "if the RTU sends a frame first (so the next lines may be " +
           std::to_string(kConnectWaitSecs) + " s apart)\n";
}

// No value when the event or the start is unknown, which At prints as "-".
std::optional<long long> DemoTimeline::Since(const std::optional<DateTime>& t) const {
    if (!t || !m_start) {
        return std::nullopt;
    }
    return (*t - *m_start).GetTotalSeconds();
}

std::string DemoTimeline::Format(const DemoScenario& scenario, bool colour) const {
    std::string out = Coloured("Timeline", "1", colour) +
                      " (seconds from the first event; the runner counts whole seconds)\n";
    // Each wake-up stream and each dial serves one command: the first command, in order,
    // whose window (due .. frame) holds it. A dial is the command's when it dials its phone.
    std::map<std::string, std::vector<bool>> wakeupUsed;
    for (const auto& [channel, times] : m_wakeups) {
        // One flag for each wake-up of the channel. They are local to the call, so formatting
        // again starts with all of them free.
        wakeupUsed[channel].assign(times.size(), false);
    }
    const std::vector<DemoCommandSend>& sends = TheDemoCommands();
    for (const DemoCommandPlan& plan : scenario.commands) {
        const auto it = m_commands.find(plan.id);
        // Used for a command with no events: all its times are empty, so its line shows "-" for
        // due, "no frame" and "?" as the outcome.
        const Command none;
        const Command& c = it == m_commands.end() ? none : it->second;
        // Both ends belong to the window, and a missing due or frame time leaves that side open.
        // With due at +0 and the frame at +1, a wake-up at +0 or +1 lies inside and one at +2 does
        // not.
        const auto inWindow = [&c](const DateTime& t) {
            return (!c.due || !(t < *c.due)) && (!c.frame || !(*c.frame < t));
        };
        std::string road = "  command " + std::to_string(plan.id) + " (RTU " +
                           std::to_string(plan.rtu) + ", " + plan.mode + "): due " +
                           At(Since(c.due));
        if (plan.mode == "dial") {
            std::string phone;
            // Ids count from 1 and the list from 0. An id outside the list leaves the phone empty,
            // and then no dial matches.
            if (plan.id >= 1 && static_cast<std::size_t>(plan.id) <= sends.size()) {
                const json request = json::parse(sends[plan.id - 1].request, nullptr, false);
                phone = request.is_object() ? Text(request, "phone") : std::string();
            }
            std::optional<DateTime> dial;
            std::string result;
            const auto dialsIt = m_dials.find(plan.channel);
            const auto resultsIt = m_results.find(plan.channel);
            if (dialsIt != m_dials.end()) {
                for (std::size_t k = 0; k < dialsIt->second.size(); ++k) {
                    const DateTime t = dialsIt->second[k].first;
                    const std::string& text = dialsIt->second[k].second;
                    // The phone is looked for inside the dial text: command 5 has "204", which is
                    // found in "ATDT204". The first dial that also lies in the window is taken.
                    if (phone.empty() || text.find(phone) == std::string::npos || !inWindow(t)) {
                        continue;
                    }
                    dial = t;
                    // The modem answers its dials in turn: the k-th result is this dial's.
                    if (resultsIt != m_results.end() && k < resultsIt->second.size()) {
                        result = " (" + resultsIt->second[k].second + " " +
                                 At(Since(resultsIt->second[k].first)) + ")";
                    }
                    break;
                }
            }
            road += ", dial " + At(Since(dial)) + result;
            if (dial && c.frame) {
                // Whole seconds: a wait of 22 s may show as 21.
                const long long waited = (*c.frame - *dial).GetTotalSeconds();
                // 21 or more counts as the full wait. A frame 1 s after the dial shows that the
                // RTU's contact cut it short.
                road += waited >= kConnectWaitSecs - 1
                            ? ", the " + std::to_string(kConnectWaitSecs) + " s connection wait"
                            : ", no connection wait (the RTU sent a frame first)";
            }
        } else {
            std::optional<DateTime> wake;
            const auto wakeIt = m_wakeups.find(plan.channel);
            // Without a frame the window has no end and there is no wait to work out, so such a
            // command takes no wake-up from the others.
            if (wakeIt != m_wakeups.end() && c.frame) {
                std::vector<bool>& used = wakeupUsed[plan.channel];
                for (std::size_t k = 0; k < wakeIt->second.size(); ++k) {
                    // A taken wake-up is not offered again: when two commands of one channel have
                    // overlapping windows, the earlier in the plan gets the first and the next one
                    // the second.
                    if (!used[k] && inWindow(wakeIt->second[k])) {
                        used[k] = true;
                        wake = wakeIt->second[k];
                        break;
                    }
                }
            }
            if (wake) {
                // wake is set only when there is a frame, so reading c.frame here needs no test of
                // its own.
                road += ", wake-up " + At(Since(wake)) + ", ACTIVE wait " +
                        std::to_string((*c.frame - *wake).GetTotalSeconds()) + " s";
            } else if (c.frame) {
                road += ", no wake-up (the RTU was in contact)";
            }
        }
        // A command dropped unsent passes both branches above without a word: command 4 reads "due
        // +0 s, no frame: removed empty" when it is due at the start.
        road += c.frame ? ", frame " + At(Since(c.frame)) : ", no frame";
        if (c.answered) {
            road += ", reply and acknowledgement " + At(Since(c.answered));
        }
        road += ": " + (c.outcome.empty() ? std::string("?") : c.outcome) + "\n";
        out += road;
    }
    return out;
}

// Wraps the text in terminal escape codes, where code is the number of the style ("1" bold, "31"
// red, "32" green), and resets all styles at the end. The codes add bytes but no width, so columns
// must be measured on the plain text.
std::string Coloured(const std::string& text, const char* code, bool colour) {
    if (!colour) {
        return text;
    }
    return std::string("\x1b[") + code + "m" + text + "\x1b[0m";
}

}  // namespace qvr::runner
