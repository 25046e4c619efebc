/*
 * Reads one JSON object from a client or a broker message into a typed request, or into a one-line
 * reason that names the key at fault. The text is first parsed with duplicate keys refused, then a
 * FieldReader takes the known fields one by one. Finish must come after the last of them, since it
 * reports each key not yet taken as unknown. The reader keeps its first error, which Stopped hands
 * back to the caller.
 */
#include "control/ControlRequest.h"

#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "config/BrokerNames.h"
#include "core/TextCodec.h"
#include "link/HexText.h"

namespace qvr::runner {

namespace {

using json = nlohmann::json;

// How much of a value an error line shows of it: enough to recognise, never the whole of a
// value a client may have made as long or as deep as a line allows.
constexpr std::size_t kEchoLimit = 64;

// Counts bytes, not characters: 70 bytes become the first 64 plus "...", 67 in all.
std::string Cut(std::string text) {
    if (text.size() > kEchoLimit) {
        text.resize(kEchoLimit);
        text += "...";
    }
    return text;
}

// A list or an object is named, not written out: a client may nest one as deep as a line
// allows, deeper than writing it out could follow.
std::string Echo(const json& v) {
    if (v.is_array()) {
        return v.empty() ? "[]" : "[...]";
    }
    if (v.is_object()) {
        return v.empty() ? "{}" : "{...}";
    }
    return Cut(v.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Parses one object, refusing a key that stands twice in the same object (the configuration
// refuses it too): taking the last of them would act on a field the sender may not have
// meant. duplicate names the first such key; the result is discarded then.
json ParseRefusingDuplicates(const std::string& text, std::string& duplicate) {
    // One set of keys for each object still open, innermost last, so {"a":{"a":1}} passes while
    // {"a":1,"a":2} is refused.
    std::vector<std::set<std::string>> keys;
    duplicate.clear();
    const json::parser_callback_t check = [&](int /*depth*/, json::parse_event_t event,
                                              json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                keys.emplace_back();
                break;
            case json::parse_event_t::object_end:
                if (!keys.empty()) {
                    keys.pop_back();
                }
                break;
            case json::parse_event_t::key:
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second &&
                    duplicate.empty()) {
                    duplicate = parsed.get<std::string>();
                }
                break;
            default:
                break;
        }
        return true;
    };
    // With exceptions off, a syntax error gives a discarded value instead of a throw.
    json object = json::parse(text, check, false);
    // Looked at before the syntax result: a duplicate met before the text breaks off is what gets
    // reported. Callers test duplicate first for the same reason.
    if (!duplicate.empty()) {
        return json(json::value_t::discarded);
    }
    return object;
}

// Reads the fields of one request object: each key at most once, every key nobody asked for
// reported as unknown, the first error kept. The wording is the configuration's.
class FieldReader {
public:
    explicit FieldReader(const json& object) : m_object(object) {}

    // An optional key that is absent leaves out untouched, so the default already in the field
    // stands. A number with a fraction or exponent, even 1.0, is not an integer here.
    bool Int(const char* key, int& out, bool required, std::int64_t minimum = INT_MIN) {
        const json* v = Take(key, required);
        if (!v) {
            return m_error.empty();
        }
        if (!v->is_number_integer()) {
            return Fail(key, "expected an integer");
        }
        std::int64_t x = 0;
        // The parser stores non-negative integers as unsigned. Anything above INT_MAX becomes
        // INT_MAX + 1, which the range check below refuses; a plain cast would turn
        // 18446744073709551615 into -1, which could pass.
        if (v->is_number_unsigned()) {
            const auto u = v->get<std::uint64_t>();
            x = u > static_cast<std::uint64_t>(INT_MAX) ? std::int64_t(INT_MAX) + 1
                                                        : static_cast<std::int64_t>(u);
        } else {
            x = v->get<std::int64_t>();
        }
        if (x < minimum || x > INT_MAX) {
            return Fail(key, "value " + Echo(*v) + " out of range (at least " +
                                 std::to_string(minimum) + ")");
        }
        out = static_cast<int>(x);
        return true;
    }

    bool Bool(const char* key, bool& out) {
        const json* v = Take(key, false);
        if (!v) {
            return m_error.empty();
        }
        if (!v->is_boolean()) {
            return Fail(key, "expected true or false");
        }
        out = v->get<bool>();
        return true;
    }

    bool Utf8(const char* key, std::string& out, bool required = false) {
        const json* v = Take(key, required);
        if (!v) {
            return m_error.empty();
        }
        if (!v->is_string()) {
            return Fail(key, "expected a string");
        }
        out = v->get<std::string>();
        return true;
    }

    bool Gbk(const char* key, Text& out) {
        std::string utf8;
        // Tells an absent key from an empty string: an absent one must not overwrite the default
        // in out.
        const bool had = m_object.contains(key);
        if (!Utf8(key, utf8)) {
            return false;
        }
        if (had && !Utf8ToGbk(utf8, out)) {
            return Fail(key, "text cannot be written in GBK");
        }
        return true;
    }

    const json* Take(const char* key, bool required) {
        // Noted even when the key is absent or its value turns out unfit; Finish only needs to
        // know that the request has such a field.
        m_taken.insert(key);
        const auto it = m_object.find(key);
        if (it == m_object.end()) {
            if (required) {
                Fail(key, "missing key");
            }
            return nullptr;
        }
        return &*it;
    }

    // Returns false in every case, so a reader can fail and return in one statement. Later errors
    // do not replace the first. Key and text may come from the client, hence the escaping of
    // control bytes.
    bool Fail(const std::string& key, const std::string& what) {
        if (m_error.empty()) {
            m_error = EscapeControlBytes(Cut(key)) + ": " + EscapeControlBytes(what);
        }
        return false;
    }

    bool Finish() {
        // The object iterates in sorted key order, so of several unknown keys the alphabetically
        // first is named, not the first one sent.
        for (auto it = m_object.begin(); it != m_object.end(); ++it) {
            if (!m_taken.count(it.key())) {
                return Fail(it.key(), "unknown key");
            }
        }
        return m_error.empty();
    }

    // Once a reading stopped: the first error kept.
    Failure Stopped() const { return Failure{m_error}; }

private:
    // Held by reference: the parsed object must outlive the reader.
    const json& m_object;
    std::string m_error;
    std::set<std::string> m_taken;
};

// The sender's own name for a command, when it gives one: fit, or the reason why not.
bool ReadRef(FieldReader& r, const json& object, std::string& ref) {
    std::string given;
    if (!r.Utf8("ref", given)) {
        return false;
    }
    // An explicit "ref": "" goes through CheckRef like any other value; only an absent key skips
    // the check.
    if (object.contains("ref")) {
        if (const Result<> fit = CheckRef(given); !fit) {
            return r.Fail("ref", fit.error());
        }
        ref = given;
    }
    return true;
}

// The chain stops at the first field that fails, which may leave cmd partly filled; callers drop
// it then. "request" and "ref" must have been taken before this runs, or Finish would call them
// unknown.
bool ReadSend(FieldReader& r, CommandConfig& cmd) {
    std::string payload;
    if (!(r.Int("rtu", cmd.rtu, true) && r.Gbk("protocol", cmd.protocol) &&
          r.Int("kind", cmd.kind, false) && r.Int("param", cmd.param, false) &&
          r.Gbk("phone", cmd.phone) && r.Bool("exclusive", cmd.exclusive) &&
          r.Utf8("payload", payload) && r.Gbk("desc", cmd.desc) &&
          r.Int("attempts", cmd.attempts, false, 1) && r.Finish())) {
        return false;
    }
    // Decoded only after Finish, so an unknown key is reported ahead of bad hex.
    if (!link::ParseHex(payload, cmd.payload)) {
        return r.Fail("payload", "expected pairs of hex digits");
    }
    return true;
}

bool ReadEvents(FieldReader& r, EventKinds& kinds) {
    const json* v = r.Take("events", false);
    // No "events" key means every kind, but an empty list is refused below rather than read as all
    // or none.
    if (!v) {
        kinds = kAllEventKinds;
        return r.Finish();
    }
    if (!v->is_array() || v->empty()) {
        return r.Fail("events", "expected a list of event kinds (outcome, frame, port, dial, log)");
    }
    kinds = 0;
    for (const json& item : *v) {
        // A non-string item becomes "no kind" without calling get, which would throw on it.
        const auto kind = item.is_string() ? EventKindOfName(item.get<std::string>())
                                           : std::optional<EventKind>();
        if (!kind) {
            return r.Fail("events", "unknown event kind " + Echo(item) +
                                        " (expected outcome, frame, port, dial or log)");
        }
        // Kinds are bits, so a name listed twice changes nothing.
        kinds |= static_cast<EventKinds>(*kind);
    }
    return r.Finish();
}

}  // namespace

Result<CommandConfig> ParseBrokerCommand(const std::string& message, std::string& ref) {
    ref.clear();
    std::string duplicate;
    const json object = ParseRefusingDuplicates(message, duplicate);
    if (!duplicate.empty()) {
        return Failure{EscapeControlBytes(Cut(duplicate)) + ": duplicate key"};
    }
    if (object.is_discarded() || !object.is_object()) {
        return Failure{"not JSON: expected one object"};
    }
    FieldReader r(object);
    CommandConfig command;
    std::string request = "send";
    // The ref is read first: once it is found fit, the caller has it even when a later field gets
    // the command refused.
    if (ReadRef(r, object, ref) && r.Utf8("request", request)) {
        if (request != "send") {
            // The result is not needed here, as Stopped below returns the error just stored.
            r.Fail("request", "a cmd message is a send; leave \"request\" out");
        } else if (ReadSend(r, command)) {
            return command;
        }
    }
    return r.Stopped();
}

Result<ControlRequest> ParseControlRequest(const std::string& line) {
    std::string duplicate;
    const json object = ParseRefusingDuplicates(line, duplicate);
    if (!duplicate.empty()) {
        return Failure{EscapeControlBytes(Cut(duplicate)) + ": duplicate key"};
    }
    if (object.is_discarded()) {
        return Failure{"not JSON: expected one object per line"};
    }
    if (!object.is_object()) {
        return Failure{"expected a JSON object"};
    }
    FieldReader r(object);
    ControlRequest out;
    std::string name;
    bool read = false;
    // Unlike in a broker message, "request" is required here, because it decides which other keys
    // are allowed.
    if (!r.Utf8("request", name, true)) {
        return r.Stopped();
    }
    if (name == "send") {
        out.type = RequestType::Send;
        read = ReadRef(r, object, out.ref) && ReadSend(r, out.command);
    } else if (name == "command" || name == "cancel") {
        out.type = name == "command" ? RequestType::Command : RequestType::Cancel;
        // Ids start at 1: {"request":"cancel","id":0} is refused as out of range before any
        // lookup.
        read = r.Int("id", out.id, true, 1) && r.Finish();
    } else if (name == "status") {
        out.type = RequestType::Status;
        read = r.Finish();
    } else if (name == "watch") {
        out.type = RequestType::Watch;
        read = ReadEvents(r, out.events);
    } else {
        // Returned at once, without looking at the other keys, since none can be judged without a
        // known request.
        return Failure{"request: unknown request \"" + EscapeControlBytes(Cut(name)) +
                       "\" (expected send, command, cancel, status or watch)"};
    }
    if (!read) {
        return r.Stopped();
    }
    return out;
}

}  // namespace qvr::runner
