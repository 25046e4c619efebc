// qvrctl: the control client of a running qvrhost.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ControlClient.h"
#include "CtlAnswer.h"
#include "CtlFormat.h"
#include "CtlOptions.h"

namespace {

using json = nlohmann::json;
using qvr::ctl::ControlClient;

// The help text lists these numbers, so change both together. kExitDone has to stay 0, because Run
// takes any other result of Connect() as a failure.
constexpr int kExitDone = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;
// How long a plain request waits for its answer.
constexpr int kAnswerLimitMs = 10000;

// Writes to stderr, which keeps stdout for results, and hands the status back so that a caller can
// report and return in one statement.
int Fail(const std::string& message, int status) {
    std::fprintf(stderr, "qvrctl: %s\n", message.c_str());
    return status;
}

// A line of the runner as JSON; a discarded value when it is not.
json Parse(const std::string& line) {
    // The last argument turns exceptions off. A discarded value is no object, so neither
    // IsResponse nor IsEvent accepts it.
    return json::parse(line, nullptr, false);
}

// Ask tests this before IsEvent, so an object with both "ok" and "event" counts as a response.
bool IsResponse(const json& j) {
    return j.is_object() && j.contains("ok");
}

bool IsEvent(const json& j) {
    return j.is_object() && j.contains("event");
}

// Exits as refused and not as unreachable, since something did answer at that place.
int Misread(const std::string& problem) {
    return Fail("the runner's answer does not read right: " + problem, kExitRefused);
}

// "0.01", "2.5", "30": seconds as given.
std::string Seconds(double secs) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", secs);
    return buf;
}

// One connection and the path it was made on. Connect() has to succeed before Ask() or a read
// through Client(); until then Path() is empty. Ask() covers a request up to its response, and
// callers that wait for later events read them from Client() on the same connection.
class Session {
public:
    explicit Session(std::vector<std::string> paths) : m_paths(std::move(paths)) {}

    // The first of the paths where a runner answers.
    int Connect() {
        // Gathers a reason for each path that failed, as "PATH: reason; PATH: reason". It is shown
        // only when no path works, so a failure before a good path stays silent.
        std::string errors;
        for (const std::string& path : m_paths) {
            std::string error;
            if (m_client.Connect(path, error)) {
                m_path = path;
                return kExitDone;
            }
            errors += (errors.empty() ? "" : "; ") + path + ": " + error;
        }
        return Fail("cannot reach the runner at " + errors, kExitUnreachable);
    }

    // Sends a request and reads up to its response, checked as an answer of verb; events that
    // come first go to onEvent, and raw (when given) gets the response's line as it came.
    // False with status set when there is none or it does not read right.
    template <typename OnEvent>
    bool Ask(const std::string& request, qvr::ctl::Verb verb, json& response, int& status,
             OnEvent onEvent, std::string* raw = nullptr) {
        if (!m_client.SendLine(request)) {
            status = Fail("the runner at " + m_path + " closed the connection", kExitUnreachable);
            return false;
        }
        // On a connection that watches, events can come before the response, so lines are read
        // until one holds "ok". The limit applies to each line read, not to the whole wait.
        for (;;) {
            std::string line;
            const auto r = m_client.ReadLine(line, kAnswerLimitMs);
            if (r == ControlClient::ReadResult::Timeout) {
                status = Fail("no answer from the runner at " + m_path + " within " +
                                  std::to_string(kAnswerLimitMs / 1000) + " s",
                              kExitRefused);
                return false;
            }
            if (r != ControlClient::ReadResult::Line) {
                status = Fail(
                    "the runner at " + m_path + " closed the connection",
                    r == ControlClient::ReadResult::Interrupted ? kExitRefused : kExitUnreachable);
                return false;
            }
            const json j = Parse(line);
            if (IsResponse(j)) {
                if (const std::string problem = qvr::ctl::ResponseProblem(j, verb);
                    !problem.empty()) {
                    status = Misread(problem);
                    return false;
                }
                // A refusal arrives here too and counts as success of Ask: true means only that a
                // well-formed response came. The caller still has to test Ok().
                response = j;
                if (raw) {
                    *raw = line;
                }
                return true;
            }
            if (IsEvent(j)) {
                if (const std::string problem = qvr::ctl::EventProblem(j); !problem.empty()) {
                    status = Misread(problem);
                    return false;
                }
            }
            // Lines that are neither response nor event get here as well, even a discarded value,
            // so a callback must not read fields without a test. IsOutcomeOf makes that test for
            // the lines SendAndWait keeps.
            onEvent(j);
        }
    }

    // For callers with no use for lines ahead of the response: events are still checked, then
    // dropped.
    bool Ask(const std::string& request, qvr::ctl::Verb verb, json& response, int& status,
             std::string* raw = nullptr) {
        return Ask(
            request, verb, response, status, [](const json&) {}, raw);
    }

    ControlClient& Client() { return m_client; }
    const std::string& Path() const { return m_path; }

private:
    std::vector<std::string> m_paths;
    std::string m_path;
    ControlClient m_client;
};

// The response's error as the exit of a refused request (checked: a string).
int Refused(const json& response) {
    return Fail(response.at("error").get<std::string>(), kExitRefused);
}

// at() and get() throw on a missing field or another type, so pass only a response that Ask
// returned, whose fields ResponseProblem has checked.
bool Ok(const json& response) {
    return response.at("ok").get<bool>();
}

// An outcome event, checked.
int PrintOutcome(const json& outcome) {
    std::printf("%s\n", qvr::ctl::FormatEvent(outcome).c_str());
    // Only "answered" is a success; any other outcome, such as "cancelled", prints the same way
    // but exits with 1.
    return outcome.at("outcome").get<std::string>() == "answered" ? kExitDone : kExitRefused;
}

// For an event line that was checked (or is no event at all).
bool IsOutcomeOf(const json& j, int id) {
    // The order matters: at() throws when the field is missing, so IsEvent comes first, and "id"
    // is read only from an outcome event.
    return IsEvent(j) && j.at("event") == "outcome" && j.at("id") == id;
}

// send --wait: watch outcomes first, then send, so that the outcome cannot pass unseen.
int SendAndWait(Session& s, const qvr::ctl::CtlOptions& o) {
    json response;
    int status = kExitDone;
    if (!s.Ask(R"({"request":"watch","events":["outcome"]})", qvr::ctl::Verb::Watch, response,
               status)) {
        return status;
    }
    if (!Ok(response)) {
        return Refused(response);
    }
    // The outcome may arrive before the answer to send, when the id is not known yet. The lines
    // are kept and searched once it is.
    std::vector<json> early;
    if (!s.Ask(qvr::ctl::RequestLine(o), qvr::ctl::Verb::Send, response, status,
               [&](const json& e) { early.push_back(e); })) {
        return status;
    }
    if (!Ok(response)) {
        return Refused(response);
    }
    const int id = response.at("id").get<int>();
    std::printf("%d\n", id);
    // Without the flush, an id written to a pipe would stay in the buffer during the whole wait.
    std::fflush(stdout);
    for (const json& e : early) {
        if (IsOutcomeOf(e, id)) {
            return PrintOutcome(e);
        }
    }
    using Clock = std::chrono::steady_clock;
    // Counted from the answer to send, so connecting and sending take nothing from it: 2.5 gives
    // 2500 ms from here. Without --timeout the value is not used.
    const auto deadline =
        Clock::now() +
        std::chrono::milliseconds(static_cast<long long>(o.timeoutSecs.value_or(0) * 1000));
    for (;;) {
        int wait = -1;
        if (o.timeoutSecs) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The rest is worked out anew each round, so other lines do not extend the wait: with
            // --timeout 30 and a line after 12 s, the next read gets 18000 ms.
            if (left.count() <= 0) {
                break;
            }
            wait = static_cast<int>(left.count());
        }
        std::string line;
        const auto r = s.Client().ReadLine(line, wait);
        if (r == ControlClient::ReadResult::Timeout) {
            break;
        }
        // Tested before the line is used: once Interrupted() is true, a line that was just read is
        // no longer looked at.
        if (r == ControlClient::ReadResult::Interrupted || qvr::ctl::Interrupted()) {
            return Fail(
                "interrupted while command " + std::to_string(id) + " waits for its outcome",
                kExitRefused);
        }
        if (r == ControlClient::ReadResult::Closed) {
            return Fail("the runner closed the connection before command " + std::to_string(id) +
                            " had its outcome",
                        kExitRefused);
        }
        const json j = Parse(line);
        if (IsEvent(j)) {
            if (const std::string problem = qvr::ctl::EventProblem(j); !problem.empty()) {
                return Misread(problem);
            }
        }
        if (IsOutcomeOf(j, id)) {
            return PrintOutcome(j);
        }
        // Events went missing while this connection fell behind: ask for the command itself.
        if (IsEvent(j) && j.at("event") == "lost") {
            json standing;
            // While Ask waits for this answer it may read the very outcome event the loop is
            // after. Its callback keeps such lines in early, or they would be gone.
            if (!s.Ask(R"({"request":"command","id":)" + std::to_string(id) + "}",
                       qvr::ctl::Verb::Command, standing, status,
                       [&](const json& e) { early.push_back(e); })) {
                return status;
            }
            if (!Ok(standing)) {
                return Refused(standing);
            }
            // The command is already settled, so no further event is needed. The line printed is
            // the one FormatCommand makes, with the same exit rule as PrintOutcome.
            if (standing.contains("outcome")) {
                std::printf("%s\n", qvr::ctl::FormatCommand(standing).c_str());
                return standing.at("outcome").get<std::string>() == "answered" ? kExitDone
                                                                               : kExitRefused;
            }
            // The answer had no outcome, but the event may be among the lines just kept. If it is
            // not, the loop goes on reading.
            for (const json& e : early) {
                if (IsOutcomeOf(e, id)) {
                    return PrintOutcome(e);
                }
            }
        }
    }
    // Both breaks lead here, whether the time ran out before a read or during it.
    return Fail("command " + std::to_string(id) + " has no outcome after " +
                    Seconds(o.timeoutSecs.value_or(0)) + " s",
                kExitRefused);
}

// Prints events until the user or the runner ends it. An interrupt is the normal end and exits
// with 0; a closed connection exits with 1.
int Watch(Session& s, const qvr::ctl::CtlOptions& o) {
    json response;
    int status = kExitDone;
    if (!s.Ask(qvr::ctl::RequestLine(o), qvr::ctl::Verb::Watch, response, status)) {
        return status;
    }
    if (!Ok(response)) {
        return Refused(response);
    }
    for (;;) {
        std::string line;
        const auto r = s.Client().ReadLine(line, -1);
        if (r == ControlClient::ReadResult::Interrupted || qvr::ctl::Interrupted()) {
            return kExitDone;
        }
        if (r == ControlClient::ReadResult::Closed) {
            return Fail("the runner closed the connection", kExitRefused);
        }
        // A result without a line, such as a timeout, just leads to the next read.
        if (r != ControlClient::ReadResult::Line) {
            continue;
        }
        if (o.json) {
            std::printf("%s\n", line.c_str());
        } else {
            const json j = Parse(line);
            // A line that is not JSON prints as it came. The rest goes to FormatEvent without
            // EventProblem, so an event with missing fields shows "-" and does not end the watch.
            std::printf("%s\n", j.is_discarded() ? line.c_str() : qvr::ctl::FormatEvent(j).c_str());
        }
        // Flushed for each line, so that a program reading from a pipe sees an event when it comes
        // and not when the buffer is full.
        std::fflush(stdout);
    }
}

// Watching and send --wait keep reading events and have functions of their own; the other requests
// take one response and end here.
int Run(const qvr::ctl::CtlOptions& o, int interruptFd) {
    Session s(o.socket.empty() ? qvr::ctl::DefaultControlPlaces()
                               : std::vector<std::string>{o.socket});
    // Set ahead of Connect(), so the client already has the descriptor when it tries the paths.
    s.Client().SetInterruptDescriptor(interruptFd);
    if (const int status = s.Connect()) {
        return status;
    }
    if (o.verb == qvr::ctl::Verb::Watch) {
        return Watch(s, o);
    }
    if (o.verb == qvr::ctl::Verb::Send && o.wait) {
        return SendAndWait(s, o);
    }
    json response;
    int status = kExitDone;
    std::string raw;
    if (!s.Ask(qvr::ctl::RequestLine(o), o.verb, response, status, &raw)) {
        return status;
    }
    if (!Ok(response)) {
        return Refused(response);
    }
    // Prints the line as received, not a new dump of the parsed value. The test for a refusal
    // comes first, so a refused request goes to stderr with --json too.
    if (o.json) {
        std::printf("%s\n", raw.c_str());
        return kExitDone;
    }
    switch (o.verb) {
        case qvr::ctl::Verb::Send:
            std::printf("%d\n", response.at("id").get<int>());
            break;
        case qvr::ctl::Verb::Status:
            std::fputs(qvr::ctl::FormatStatus(response).c_str(), stdout);
            break;
        case qvr::ctl::Verb::Command:
            std::printf("%s\n", qvr::ctl::FormatCommand(response).c_str());
            break;
        case qvr::ctl::Verb::Cancel:
            std::printf("command %d cancelled\n", o.id);
            break;
        default:
            break;
    }
    return kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    qvr::ctl::CtlOptions options;
    std::string error;
    if (!qvr::ctl::ParseCtlOptions(args, options, error)) {
        return Fail(error, kExitUsage);
    }
    // Help and version are handled before Run because they leave the verb at None and need no
    // runner.
    if (options.help) {
        std::fputs(qvr::ctl::CtlUsage().c_str(), stdout);
        return kExitDone;
    }
    if (options.version) {
        std::fputs(qvr::ctl::CtlVersion().c_str(), stdout);
        return kExitDone;
    }
    return Run(options, qvr::ctl::CatchInterrupts());
}
