/*
 * Checks the shape of JSON answers and events before their fields are used, and returns the first
 * problem as text, or an empty string when there is none. Both entry points first check the field
 * that decides the rest, "ok" or "event", because reading it with the wrong type would throw. They
 * then check the fields that this verb or event kind calls for. Keys that are not listed are
 * ignored.
 */
#include "CtlAnswer.h"

#include <initializer_list>

namespace qvr::ctl {

namespace {

using json = nlohmann::json;

enum class Type { Boolean, Integer, String, Array, Object, StringOrNull };

bool Is(const json& v, Type t) {
    switch (t) {
        case Type::Boolean:
            return v.is_boolean();
        case Type::Integer:
            // Signed and unsigned integers both pass, but 7.0 does not, since the library holds it
            // as a float.
            return v.is_number_integer();
        case Type::String:
            return v.is_string();
        case Type::Array:
            return v.is_array();
        case Type::Object:
            return v.is_object();
        case Type::StringOrNull:
            return v.is_string() || v.is_null();
    }
    return false;
}

const char* Expected(Type t) {
    switch (t) {
        case Type::Boolean:
            return "expected true or false";
        case Type::Integer:
            return "expected an integer";
        case Type::String:
            return "expected a string";
        case Type::Array:
            return "expected a list";
        case Type::Object:
            return "expected an object";
        case Type::StringOrNull:
            return "expected a string or null";
    }
    return "";
}

struct Field {
    const char* key;
    Type type;
    bool required;
};

// Stops at the first bad field in the order listed: an "id" of "7" gives "id: expected an
// integer". An optional field may be absent, but if present it must have its type, so null fails
// there unless the type allows it. A value that is not an object has no keys, so its first
// required field is reported missing.
std::string Check(const json& j, std::initializer_list<Field> fields) {
    for (const Field& f : fields) {
        const auto it = j.find(f.key);
        if (it == j.end()) {
            if (f.required) {
                return std::string(f.key) + ": missing";
            }
            continue;
        }
        if (!Is(*it, f.type)) {
            return std::string(f.key) + ": " + Expected(f.type);
        }
    }
    return "";
}

// Every item of the list at key is an object.
std::string CheckObjects(const json& j, const char* key) {
    // at() throws when the key is absent, so the caller must have checked the list first. An empty
    // list passes.
    for (const json& item : j.at(key)) {
        if (!item.is_object()) {
            return std::string(key) + ": expected a list of objects";
        }
    }
    return "";
}

// A command as "command" answers it and as the status lists it.
std::string CommandProblem(const json& e) {
    return Check(e, {{"id", Type::Integer, true},
                     {"state", Type::String, false},
                     {"outcome", Type::String, false},
                     {"attempts", Type::Integer, false},
                     {"failures", Type::Integer, false}});
}

}  // namespace

std::string ResponseProblem(const json& r, Verb verb) {
    if (std::string p = Check(r, {{"ok", Type::Boolean, true}}); !p.empty()) {
        return p;
    }
    // A refusal needs only its error text, whatever the verb.
    if (!r.at("ok").get<bool>()) {
        return Check(r, {{"error", Type::String, true}});
    }
    switch (verb) {
        case Verb::Send:
            return Check(r, {{"id", Type::Integer, true}, {"repeated", Type::Boolean, false}});
        case Verb::Cancel:
            return Check(r, {{"id", Type::Integer, true}, {"outcome", Type::String, false}});
        case Verb::Command:
            return CommandProblem(r);
        case Verb::Status: {
            std::string p = Check(r, {{"channels", Type::Array, true},
                                      {"rtus", Type::Array, true},
                                      {"pending", Type::Array, true}});
            for (const char* list : {"channels", "rtus", "pending"}) {
                // Runs only while no problem is known: the lists are then certain to exist as
                // arrays, and the first problem found is the one kept. The fields inside the items
                // are not looked at here.
                if (p.empty()) {
                    p = CheckObjects(r, list);
                }
            }
            return p;
        }
        case Verb::Watch:
            return Check(r, {{"watching", Type::Array, true}});
        // Without a verb, a true "ok" is enough.
        case Verb::None:
            break;
    }
    return "";
}

std::string EventProblem(const json& e) {
    if (std::string p = Check(e, {{"event", Type::String, true}}); !p.empty()) {
        return p;
    }
    const std::string kind = e.at("event").get<std::string>();
    if (kind == "outcome") {
        return Check(e, {{"id", Type::Integer, true},
                         {"outcome", Type::String, true},
                         {"attempts", Type::Integer, false}});
    }
    if (kind == "lost") {
        return Check(e, {{"count", Type::Integer, true}});
    }
    // Other event kinds pass with nothing but their name checked, so an unfamiliar kind is not
    // reported as a problem.
    return "";
}

}  // namespace qvr::ctl
