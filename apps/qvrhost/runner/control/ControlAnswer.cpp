/*
 * Turns one request line into one JSON answer line. AnswerRequest parses the line and hands the
 * request to Answer, which calls the CommandService and builds an object that starts with "ok":
 * true. A refusal at either step becomes a ControlErrorLine instead, and so does an exception
 * thrown while answering, so the caller gets a line to send in these cases too.
 */
#include "control/ControlAnswer.h"

#include <nlohmann/json.hpp>

#include "control/ControlRequest.h"

namespace qvr::runner {

namespace {

using json = nlohmann::ordered_json;

std::string Dump(const json& j) {
    // Indent -1 keeps the answer on one line, and newlines inside strings come out escaped.
    // Invalid UTF-8 is replaced, where the default handler would throw.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string ControlErrorLine(const std::string& reason) {
    json j;
    j["ok"] = false;
    j["error"] = reason;
    return Dump(j);
}

namespace {

json KindList(EventKinds kinds) {
    json list = json::array();
    for (EventKind k :
         {EventKind::Outcome, EventKind::Frame, EventKind::Port, EventKind::Dial, EventKind::Log}) {
        // The answer follows this fixed order, not the client's: a request for ["log","outcome"]
        // is answered ["outcome","log"].
        if (kinds & static_cast<EventKinds>(k)) {
            list.push_back(EventKindName(k));
        }
    }
    return list;
}

std::string Answer(CommandService& control, const ControlRequest& request,
                   const std::string& source, EventKinds& watchKinds) {
    json j;
    j["ok"] = true;
    switch (request.type) {
        case RequestType::Send: {
            const SubmitResult r = control.Submit(request.command, source, request.ref);
            if (!r) {
                return ControlErrorLine(r.error());
            }
            j["id"] = r->id;
            // Without a ref nothing can be recognised as a repeat, so the field is left out.
            if (!request.ref.empty()) {
                j["repeated"] = r->repeated;
            }
            break;
        }
        case RequestType::Command: {
            const Result<LedgerEntry> found = control.Find(request.id);
            if (!found) {
                return ControlErrorLine(found.error());
            }
            j.update(EntryJson(found.value()));
            break;
        }
        case RequestType::Cancel: {
            if (const Result<> cancelled = control.Cancel(request.id, source); !cancelled) {
                return ControlErrorLine(cancelled.error());
            }
            j["id"] = request.id;
            j["outcome"] = OutcomeName(CommandOutcome::Cancelled);
            break;
        }
        case RequestType::Status:
            j.update(control.Status());
            break;
        case RequestType::Watch:
            // Set before the answer is written out, so a throw after this point must undo it;
            // AnswerRequest does.
            watchKinds = request.events;
            j["watching"] = KindList(request.events);
            break;
    }
    return Dump(j);
}

}  // namespace

std::string AnswerRequest(CommandService& control, const std::string& line,
                          const std::string& source, EventKinds& watchKinds) {
    watchKinds = 0;
    const Result<ControlRequest> request = ParseControlRequest(line);
    if (!request) {
        return ControlErrorLine(request.error());
    }
    try {
        return Answer(control, request.value(), source, watchKinds);
    } catch (const std::exception& e) {
        // A fault of ours in shaping an answer stays with this one request.
        watchKinds = 0;
        return ControlErrorLine(std::string("internal error: ") + e.what());
    }
}

}  // namespace qvr::runner
