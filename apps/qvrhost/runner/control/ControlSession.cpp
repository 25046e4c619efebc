#include "control/ControlSession.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "control/ControlAnswer.h"
#include "control/ControlRequest.h"

namespace qvr::runner {

namespace {

constexpr std::size_t kEventsPerTake = 256;
// What a refused client may still send after its error line before the connection is closed
// on it: read and dropped, so that it reads the error and then an orderly end, not a reset.
constexpr std::size_t kDiscardLimit = 1024 * 1024;

// A send or a cancel: a request that does something besides being answered.
bool ChangesSomething(const std::string& line) {
    const Result<ControlRequest> request = ParseControlRequest(line);
    return request && (request->type == RequestType::Send || request->type == RequestType::Cancel);
}

}  // namespace

struct ControlSession::AnswerBox {
    std::mutex mutex;
    std::optional<std::string> answer;
};

std::string TooManyClientsLine(std::size_t maxClients) {
    return ControlErrorLine("too many clients: at most " + std::to_string(maxClients) + " at once");
}

ControlSession::ControlSession(CommandService& control, EventBus& bus, const ControlLimits& limits,
                               std::string source, std::function<void()> wake)
    : m_control(control),
      m_bus(bus),
      m_limits(limits),
      m_source(std::move(source)),
      m_wake(std::move(wake)),
      m_lastActivity(Clock::now()) {}

ControlSession::~ControlSession() {
    Unwatch();
}

void ControlSession::Queue(const std::string& line) {
    if (m_gone) {
        return;
    }
    if (m_outSent > 0 && m_outSent == m_out.size()) {
        m_out.clear();
        m_outSent = 0;
    }
    m_out += line;
    m_out += '\n';
}

void ControlSession::Received(const char* data, std::size_t size) {
    if (m_inputClosed) {
        return;
    }
    m_lastActivity = Clock::now();
    if (m_refused) {
        m_discarded += size;
        m_inputClosed = m_discarded > kDiscardLimit;
        return;
    }
    m_in.append(data, size);
    HandleLines();
}

void ControlSession::InputEnded() {
    if (m_inputClosed) {
        return;
    }
    m_inputClosed = true;
    HandleLines();
}

void ControlSession::ReadFailed() {
    m_inputClosed = true;
    m_gone = true;
}

void ControlSession::PeerGone() {
    m_out.clear();
    m_outSent = 0;
    m_gone = true;
    Unwatch();
}

// Read while what it sent so far is answered and its answers are under the bound; a client
// that has gone is read to its end.
bool ControlSession::WantsInput() const {
    if (m_inputClosed) {
        return false;
    }
    if (m_gone || m_refused) {
        return true;
    }
    return !m_beside && !HasWholeLine() && Unsent() < m_limits.outputHighWater;
}

// Answers the whole lines read so far, as long as its answers stay under the bound; the rest
// wait until its output drains. At the end of its input, a last line without a newline is a
// request too.
void ControlSession::HandleLines() {
    if (m_beside) {
        return;  // its turn comes when the answer under way is out
    }
    std::size_t start = 0;
    while (!m_refused && !m_beside && (m_gone || Unsent() < m_limits.outputHighWater)) {
        std::size_t end = m_in.find('\n', start);
        if (end == std::string::npos) {
            if (!m_inputClosed || start == m_in.size()) {
                break;
            }
            end = m_in.size();
        }
        if (end - start > m_limits.maxLineBytes) {
            RefuseLongLine();
            return;
        }
        std::string line = m_in.substr(start, end - start);
        start = std::min(end + 1, m_in.size());
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        Handle(line);
    }
    if (m_refused) {
        return;
    }
    m_in.erase(0, start);
    if (!HasWholeLine() && m_in.size() > m_limits.maxLineBytes) {
        RefuseLongLine();
    }
}

void ControlSession::RefuseLongLine() {
    Queue(ControlErrorLine("line longer than " + std::to_string(m_limits.maxLineBytes) +
                           " bytes; closing the connection"));
    m_in.clear();
    m_refused = true;
    Unwatch();
}

void ControlSession::Handle(const std::string& line) {
    const bool changes = ChangesSomething(line);
    if (m_gone && !changes) {
        return;  // only its answer would come of it, and no one is there to read it
    }
    if (changes && m_control.WaitsForDisk()) {
        HandBeside(line);
        return;
    }
    EventKinds kinds = 0;
    const std::string answer = AnswerRequest(m_control, line, m_source, kinds);
    if (kinds != 0 && !m_gone) {
        Unwatch();
        m_watch = m_bus.Subscribe(kinds, m_limits.eventQueueLength, m_wake);
    }
    Queue(answer);
}

// A send or a cancel that waits for the ledger's disk is carried out by the command service's
// threads; the loop comes round (m_wake) when its answer is there.
void ControlSession::HandBeside(const std::string& line) {
    auto box = std::make_shared<AnswerBox>();
    m_beside = box;
    m_control.RunBeside([&control = m_control, line, source = m_source, box, wake = m_wake] {
        EventKinds kinds = 0;  // a send or a cancel watches nothing
        std::string answer = AnswerRequest(control, line, source, kinds);
        {
            std::lock_guard<std::mutex> lock(box->mutex);
            box->answer = std::move(answer);
        }
        if (wake) {
            wake();
        }
    });
}

void ControlSession::TakeAnswer() {
    if (!m_beside) {
        return;
    }
    std::optional<std::string> answer;
    {
        std::lock_guard<std::mutex> lock(m_beside->mutex);
        answer = std::move(m_beside->answer);
    }
    if (!answer) {
        return;
    }
    m_beside.reset();
    m_lastActivity = Clock::now();
    Queue(*answer);
}

// A watcher whose output all went out while events wait in its queue takes more at once: no
// notice comes for a queue that was not empty, and the transport has nothing to wait for on a
// connection with nothing to send.
void ControlSession::Serve(ControlOutput& output, bool answerWaiting) {
    TakeAnswer();
    for (;;) {
        TakeEvents();
        WriteTo(output);
        if (answerWaiting && Unsent() < m_limits.outputHighWater && !m_in.empty() &&
            (HasWholeLine() || m_inputClosed)) {
            const std::size_t before = m_in.size();
            HandleLines();
            if (m_in.size() != before) {
                continue;
            }
        }
        if (Unsent() > 0 || !m_watch || (m_watch->Queued() == 0 && m_watch->PendingLost() == 0)) {
            return;
        }
    }
}

void ControlSession::TakeEvents() {
    while (m_watch && !m_beside && Unsent() < m_limits.outputHighWater) {
        const std::vector<EventPtr> events = m_watch->Take(kEventsPerTake);
        if (events.empty()) {
            return;
        }
        for (const EventPtr& e : events) {
            Queue(e->json);
        }
    }
}

void ControlSession::WriteTo(ControlOutput& output) {
    while (Unsent() > 0) {
        const long n = output.Write(UnsentData(), Unsent());
        if (n > 0) {
            Sent(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            return;
        }
        PeerGone();
        return;
    }
    m_out.clear();
    m_outSent = 0;
}

void ControlSession::Sent(std::size_t size) {
    // Output dropped since the write began (an idle client's, a gone one's) is not counted.
    m_outSent = std::min(m_outSent + size, m_out.size());
    m_lastActivity = Clock::now();
}

bool ControlSession::OutputEndDue() const {
    return m_refused && !m_shutWritten && Unsent() == 0;
}

// Neither watching nor with a request under way (a whole line read and not answered, or an
// answer not all sent). A line still coming in keeps it from being idle only as long as its
// bytes keep coming.
bool ControlSession::IdleCandidate() const {
    return m_limits.idleTimeoutSecs > 0 && !m_watch && !m_beside && !m_gone && !m_refused &&
           !m_inputClosed && !m_closeAfterOutput && Unsent() == 0 && !HasWholeLine();
}

ControlSession::Clock::time_point ControlSession::IdleDeadline() const {
    return m_lastActivity + std::chrono::seconds(m_limits.idleTimeoutSecs);
}

// A connection that neither watches nor has a request under way, and has been quiet for the
// idle time, is told so and closed: it would hold one of the few places for nothing.
void ControlSession::CloseIfIdle(ControlOutput& output, Clock::time_point now) {
    if (!IdleCandidate() || now < IdleDeadline()) {
        return;
    }
    Queue(ControlErrorLine("idle for " + std::to_string(m_limits.idleTimeoutSecs) +
                           " s; closing the connection"));
    WriteTo(output);
    m_out.clear();
    m_outSent = 0;
    m_inputClosed = true;
    m_closeAfterOutput = true;
}

// A watcher that shut its side keeps getting events until it closes.
bool ControlSession::Finished() const {
    if (m_beside) {
        return false;  // its answer is still to come, and what it sent after is still to do
    }
    if (m_gone) {
        return m_inputClosed && m_in.empty();
    }
    if (Unsent() > 0) {
        return false;
    }
    if (m_closeAfterOutput) {
        return true;
    }
    if (m_refused) {
        return m_inputClosed;
    }
    return m_inputClosed && !m_watch && m_in.empty();
}

void ControlSession::Unwatch() {
    if (m_watch) {
        m_bus.Unsubscribe(m_watch);
        m_watch.reset();
    }
}

}  // namespace qvr::runner
