/*
 * Turns JSON values from the runner into text for a terminal: a single line for an event or a
 * command, and three fixed-width tables for a status answer. The public formatters read fields
 * through small helpers that give a placeholder when a field is missing or of another type, so an
 * incomplete object still prints. An event picks its layout by its kind, and a kind without a
 * layout comes out as JSON. Nothing is kept between calls, and printing is left to the caller.
 */
#include "CtlFormat.h"

#include <cstdarg>
#include <cstdio>

namespace qvr::ctl {

namespace {

using json = nlohmann::json;

// A field as text: strings as they are, null or missing as "-", anything else as JSON.
std::string Text(const json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        return "-";
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    return it->dump();
}

// A missing field, or one that is not an integer (2.5, "7"), gives 0 and no error. The result goes
// to %lld in the tables, so the type has to stay long long.
long long Number(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

// True only for a JSON true: a missing field, null, 1 or "true" counts as false, where get<bool>()
// would throw.
bool Flag(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string CommandHead(const json& e) {
    return "command " + Text(e, "id") + " (RTU " + Text(e, "rtu") + ", channel " +
           Text(e, "channel") + ")";
}

// Joins the keys that are present and not null, in the order given: with "sent" null, due and
// answered still print. An empty result tells the caller to leave out its "; " as well.
std::string Times(const json& e, std::initializer_list<const char*> keys) {
    std::string s;
    for (const char* k : keys) {
        if (e.contains(k) && !e[k].is_null()) {
            s += std::string(s.empty() ? "" : ", ") + k + " " + Text(e, k);
        }
    }
    return s;
}

// The attribute makes the compiler check the arguments against the format. It needs this separate
// declaration, as GCC does not take it in this place on a definition.
std::string Row(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Row(const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    // Text beyond 511 characters is cut, the newline at its end included; vsnprintf ends the
    // buffer with a zero either way.
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

}  // namespace

std::string FormatEvent(const json& e) {
    const std::string kind = Text(e, "event");
    const std::string head = (e.contains("time") ? Text(e, "time") + " " : std::string()) + kind;
    if (kind == "outcome") {
        std::string s = head + " " + CommandHead(e) + ": " + Text(e, "outcome") + ", " +
                        std::to_string(Number(e, "attempts")) + " attempt(s)";
        const std::string times = Times(e, {"due", "sent", "answered"});
        return times.empty() ? s : s + "; " + times;
    }
    if (kind == "frame") {
        return head + " RTU " + Text(e, "rtu") + " (channel " + Text(e, "channel") +
               "): " + Text(e, "payload");
    }
    if (kind == "port") {
        std::string s = head + " " + Text(e, "port") + " (" + Text(e, "device") + ") of channel " +
                        Text(e, "channel") + " " + Text(e, "state");
        return e.contains("reason") ? s + ": " + Text(e, "reason") : s;
    }
    if (kind == "dial") {
        const std::string s =
            head + " channel " + Text(e, "channel") + ", modem port " + Text(e, "port") + ": ";
        // A result takes the place of the text when the event has both.
        return e.contains("result") ? s + "result " + Text(e, "result") : s + Text(e, "text");
    }
    if (kind == "log") {
        return head + " " + Text(e, "source") + ": " + Text(e, "text");
    }
    // Leaves head out, so this line carries no time.
    if (kind == "lost") {
        return "lost " + Text(e, "count") + " event(s): this watcher fell behind";
    }
    // Also reached by a value that is no object, as its kind reads "-". The replace handler puts
    // U+FFFD for bytes that are not UTF-8, where the default one throws.
    return e.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string FormatCommand(const json& e) {
    // The outcome, once there is one, is shown in place of the state.
    std::string state = e.contains("outcome") ? Text(e, "outcome") : Text(e, "state");
    std::string s = CommandHead(e) + ": " + state + ", " + std::to_string(Number(e, "attempts")) +
                    " attempt(s), " + std::to_string(Number(e, "failures")) + " failed";
    const std::string times = Times(e, {"due", "sent", "settled"});
    if (!times.empty()) {
        s += "; " + times;
    }
    return s + "; from " + Text(e, "source");
}

std::string FormatStatus(const json& st) {
    std::string out = Row("%-16s %-6s %-6s %9s %9s %7s %7s %6s %5s %6s %6s %7s  %s\n", "channel",
                          "mode", "port", "bytes-in", "bytes-out", "frm-in", "frm-out", "dial",
                          "sent", "failed", "gaveup", "outage", "device");
    for (const json& c : st.value("channels", json::array())) {
        // The widths repeat those of the header row, so change both together; a longer name is not
        // cut but pushes its row to the right. The c_str() pointers stay good because the strings
        // from Text() live until the whole statement ends.
        out += Row("%-16s %-6s %-6s %9lld %9lld %7lld %7lld %6lld %5lld %6lld %6lld %7lld  %s\n",
                   Text(c, "name").c_str(), Text(c, "mode").c_str(), Text(c, "port_state").c_str(),
                   Number(c, "bytes_in"), Number(c, "bytes_out"), Number(c, "frames_in"),
                   Number(c, "frames_out"), Number(c, "dial_texts"), Number(c, "sent"),
                   Number(c, "failed"), Number(c, "given_up"), Number(c, "outages"),
                   Text(c, "device").c_str());
    }
    out += "\n" + Row("%-6s %-16s %-19s %-5s %-4s %-8s\n", "rtu", "channel", "last-contact",
                      "awake", "busy", "dialling");
    for (const json& r : st.value("rtus", json::array())) {
        out += Row("%-6s %-16s %-19s %-5s %-4s %-8s\n", Text(r, "id").c_str(),
                   Text(r, "channel").c_str(), Text(r, "last_contact").c_str(),
                   Flag(r, "awake") ? "yes" : "no", Flag(r, "busy") ? "yes" : "no",
                   Flag(r, "dialling") ? "yes" : "no");
    }
    const json pending = st.value("pending", json::array());
    out += "\n" + Row("%-6s %-6s %-16s %-8s %8s  %-19s  %s\n", "cmd", "rtu", "channel", "state",
                      "attempts", "due", "source");
    for (const json& p : pending) {
        out += Row("%-6s %-6s %-16s %-8s %8lld  %-19s  %s\n", Text(p, "id").c_str(),
                   Text(p, "rtu").c_str(), Text(p, "channel").c_str(), Text(p, "state").c_str(),
                   Number(p, "attempts"), Text(p, "due").c_str(), Text(p, "source").c_str());
    }
    if (pending.empty()) {
        out += "(no command without an outcome)\n";
    }
    return out;
}

}  // namespace qvr::ctl
