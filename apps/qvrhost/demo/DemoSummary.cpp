/*
 * Turns the runner's outcome events and the simulators' summary lines into records, and checks
 * these against the scenario. The caller gathers the parsed records in a DemoObservations, keyed
 * by command and by RTU, and passes it to CompareWithScenario for the list of differences or to
 * FormatSummary for the tables. Both take their judgement from the same two verdict functions, so
 * list and tables cannot disagree. A verdict is plain text, and exactly "ok" means as expected.
 */
#include "DemoSummary.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "DemoTimeline.h"
#include "host/DateTime.h"

namespace qvr::runner {

namespace {

// "YYYY-MM-DD HH:MM:SS" as a date-time; none for anything else.
std::optional<DateTime> ParseTime(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) {
        return std::nullopt;
    }
    CivilTime c;
    // Catches anything after the seconds: a clean time converts 6 fields, one with a trailing
    // character 7, and a broken one fewer, so only 6 is accepted.
    char tail = 0;
    if (std::sscanf(it->get<std::string>().c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &c.year, &c.month,
                    &c.day, &c.hour, &c.minute, &c.second, &tail) != 6) {
        return std::nullopt;
    }
    return DateTime::FromCivil(c);
}

// Keeps at least one blank after the text, so columns never run together: "answered" in a width of
// 15 gets 7 blanks. A text as wide as its column or wider is not cut and moves the rest of its row
// to the right.
std::string Padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// A null pointer means that no outcome was seen for the command. Only the first mismatch is told,
// the outcome before the attempts. No plan has a field for failures, so any failed attempt counts
// as a difference.
std::string CommandVerdict(const DemoCommandPlan& plan, const ReportedOutcome* seen) {
    if (!seen) {
        return "MISSING: expected " + plan.expectedOutcome;
    }
    if (seen->outcome != plan.expectedOutcome) {
        return "DIFFERS: expected " + plan.expectedOutcome;
    }
    if (seen->attempts != plan.expectedAttempts || seen->failed != 0) {
        return "DIFFERS: expected " + std::to_string(plan.expectedAttempts) +
               " attempt(s), 0 failed";
    }
    return "ok";
}

// A null pointer and a count of 0 are different things: RTU 4 is expected to report 0, and no
// report at all is still a difference.
std::string AcksVerdict(const DemoRtuPlan& plan, const int* seen) {
    if (!seen) {
        return "MISSING: no summary from the simulator";
    }
    if (*seen != plan.expectedAcks) {
        return "DIFFERS: expected " + std::to_string(plan.expectedAcks);
    }
    return "ok";
}

// Looks up without inserting, which a const map needs. The pointer leads into the map and holds as
// long as that entry does.
template <typename Map>
const typename Map::mapped_type* FindIn(const Map& map, int key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

std::string DueToAnswer(const ReportedOutcome* seen) {
    // Tests whether a time is there, not its value, so an answer within the same second shows as
    // "0 s" and not as "-".
    if (!seen || !seen->dueToAnswerSecs) {
        return "-";
    }
    return std::to_string(*seen->dueToAnswerSecs) + " s";
}

}  // namespace

std::optional<ReportedOutcome> OutcomeOfEvent(const std::string& jsonLine) {
    // With exceptions switched off, text that is not JSON becomes a discarded value, which is not
    // an object and is turned away by the next test.
    const nlohmann::json j = nlohmann::json::parse(jsonLine, nullptr, false);
    if (!j.is_object() || j.value("event", std::string()) != "outcome") {
        return std::nullopt;
    }
    // at() throws for a missing key and get() for a wrong type. Either one drops the whole event,
    // so the caller never gets a half-filled record.
    try {
        ReportedOutcome r;
        r.id = j.at("id").get<int>();
        r.rtu = j.at("rtu").get<int>();
        r.channel = j.at("channel").get<std::string>();
        r.outcome = j.at("outcome").get<std::string>();
        r.attempts = j.at("attempts").get<int>();
        r.failed = j.at("failures").get<int>();
        const auto due = ParseTime(j, "due");
        const auto answered = ParseTime(j, "answered");
        // Both times are optional: an event without one of them is still an outcome, just without
        // a duration. Due at 10:00:05 and answered at 10:00:07 gives 2.
        if (due && answered) {
            r.dueToAnswerSecs = (*answered - *due).GetTotalSeconds();
        }
        return r;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // not the event the demo knows
    }
}

// Reads "SUMMARY rtu=3 acks=2" as RTU 3 with 2. The order of the words is free, other keys are
// passed over, and if a key comes twice the later value counts.
std::optional<RtuAcks> ParseSimSummaryLine(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || word != "SUMMARY") {
        return std::nullopt;
    }
    std::optional<int> rtu;
    std::optional<int> acks;
    while (words >> word) {
        const std::size_t eq = word.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = word.substr(0, eq);
        const std::string value = word.substr(eq + 1);
        // Keeps values that are not plain digits away from stoi, which throws on text without a
        // number. "acks=-1" is skipped as if it were not there.
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        if (key == "rtu") {
            rtu = std::stoi(value);
        } else if (key == "acks") {
            acks = std::stoi(value);
        }
    }
    // Zero is a valid count, so optionals and not zeros tell whether both values were found.
    if (!rtu || !acks) {
        return std::nullopt;
    }
    return RtuAcks{*rtu, *acks};
}

// Walks the plan and not the observations, so a command or RTU the scenario does not list yields
// no line.
std::vector<std::string> CompareWithScenario(const DemoScenario& scenario,
                                             const DemoObservations& seen) {
    std::vector<std::string> differences;
    for (const DemoCommandPlan& plan : scenario.commands) {
        const ReportedOutcome* r = FindIn(seen.outcomes, plan.id);
        const std::string verdict = CommandVerdict(plan, r);
        if (verdict != "ok") {
            // Gives what was seen, if anything, and then the verdict: "command 5: answered, 1
            // attempt(s), 0 failed; DIFFERS: expected unanswered", or just "command 5: MISSING:
            // expected unanswered".
            differences.push_back("command " + std::to_string(plan.id) + ": " +
                                  (r ? r->outcome + ", " + std::to_string(r->attempts) +
                                           " attempt(s), " + std::to_string(r->failed) + " failed; "
                                     : std::string()) +
                                  verdict);
        }
    }
    for (const DemoRtuPlan& plan : scenario.rtus) {
        const int* acks = FindIn(seen.acks, plan.id);
        const std::string verdict = AcksVerdict(plan, acks);
        if (verdict != "ok") {
            differences.push_back("RTU " + std::to_string(plan.id) + " acknowledgements: " +
                                  (acks ? std::to_string(*acks) + "; " : std::string()) + verdict);
        }
    }
    return differences;
}

std::string FormatSummary(const DemoScenario& scenario, const DemoObservations& seen, bool colour) {
    // The verdict is the last column: its colour codes do not move the others.
    const auto verdict = [colour](const std::string& v) {
        return Coloured(v, v == "ok" ? "32" : "31", colour);
    };
    // A verdict in a middle column: coloured, then padded by its visible width.
    const auto paddedVerdict = [&verdict](const std::string& v, std::size_t width) {
        // Takes only the blanks from the padded plain text: "ok" in a width of 34 is followed by
        // 32. Padding the coloured text would count its 9 invisible bytes and pull the next column
        // to the left.
        return verdict(v) + Padded(v, width).substr(v.size());
    };
    std::string out = "Commands\n";
    // The widths here are repeated in the row loop below; change both together or the headings no
    // longer stand over their columns.
    out += "  " + Padded("cmd", 5) + Padded("RTU", 5) + Padded("mode", 8) + Padded("outcome", 15) +
           Padded("attempts", 10) + Padded("due->answer", 13) + "check\n";
    for (const DemoCommandPlan& plan : scenario.commands) {
        const ReportedOutcome* r = FindIn(seen.outcomes, plan.id);
        out += "  " + Padded(std::to_string(plan.id), 5) + Padded(std::to_string(plan.rtu), 5) +
               Padded(plan.mode, 8) + Padded(r ? r->outcome : "?", 15) +
               Padded(r ? std::to_string(r->attempts) : "?", 10) + Padded(DueToAnswer(r), 13) +
               verdict(CommandVerdict(plan, r)) + "\n";
    }
    out += "\nAcknowledgement frames the simulated RTUs received\n";
    out += "  " + Padded("RTU", 5) + Padded("acks", 6) + Padded("check", 34) + "played as\n";
    for (const DemoRtuPlan& plan : scenario.rtus) {
        const int* acks = FindIn(seen.acks, plan.id);
        out += "  " + Padded(std::to_string(plan.id), 5) +
               Padded(acks ? std::to_string(*acks) : "?", 6) +
               paddedVerdict(AcksVerdict(plan, acks), 34) + plan.role + "\n";
    }
    return out;
}

}  // namespace qvr::runner
