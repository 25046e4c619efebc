/*
 * Runs a scripted session of qvrhost against two simulator processes and judges the result. Run
 * goes through the steps in order: a temporary directory and configuration, the simulators, the
 * runner, then the control socket, over which the commands are sent and their outcomes come back.
 * Everything happens on one thread: each wait is a loop around Pump, which polls the child streams
 * and the control socket and passes lines to the handlers. The handlers fill the shared state
 * (ready count, settled ids, observations, timeline) that the loops test. Failures gather in
 * m_problems, and Report turns them into the exit code.
 */
#include "Demo.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ControlClient.h"
#include "DemoNarrator.h"
#include "DemoScenario.h"
#include "DemoSummary.h"
#include "DemoTimeline.h"

namespace qvr::runner {

namespace {

using Clock = std::chrono::steady_clock;

// How long both simulators together may take to print READY.
constexpr int kReadyLimitMs = 5000;
// How long the runner may take to open its control socket.
constexpr int kControlLimitMs = 10000;
// The BUSY command settles about 25 s in; past this the demo stops the runner and reports
// what is missing.
constexpr int kSettleLimitMs = 45000;
// Applied once to draining a process's streams and again to waiting for its exit, so one stop can
// take up to twice this.
constexpr int kStopLimitMs = 10000;
// Lets the simulators read the last acknowledgement before they are asked for their summary.
constexpr int kQuietMs = 300;
constexpr int kExitOk = 0;
constexpr int kExitDiffers = 1;

// readlink does not terminate the string, so its result is used as the length. For
// "/opt/q/qvrhost" the answer is "/opt/q"; if the link cannot be read, the current directory
// stands in.
std::string OwnDirectory() {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return ".";
    }
    std::string path(exe, static_cast<std::size_t>(n));
    return path.substr(0, path.find_last_of('/'));
}

// Colour only on a terminal, and not when NO_COLOR asks for none.
bool UsesColour() {
    const char* noColour = std::getenv("NO_COLOR");
    return isatty(STDOUT_FILENO) && (!noColour || !*noColour);
}

bool Executable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

// One output stream of a child and how its lines are labelled. The process pointer is borrowed
// from a member of Demo, which outlives the feeds.
struct Feed {
    ChildProcess* process;
    ChildProcess::Stream stream;
    DemoOrigin origin;
    std::string tag;
};

class Demo {
public:
    Demo() : m_scenario(TheDemoScenario()) {}
    ~Demo() { RemoveWorkDir(); }
    int Run();

private:
    bool Prepare();
    bool StartSimulators();
    bool StartRunner();
    bool Watch();
    void SendCommands();
    void AwaitSettled();
    void StopRunner();
    void StopSimulators();
    int Report();

    void PrintOverview() const;
    void Pump(int timeoutMs);
    void HandleLine(const Feed& feed, const std::string& line);
    void ReadControl();
    void HandleControlLine(const std::string& line);
    bool AllSettled() const;
    bool StreamsOpen(const ChildProcess& p) const;
    void PumpUntilClosed(const ChildProcess& p, int limitMs);
    void RemoveWorkDir();

    const DemoScenario& m_scenario;
    std::string m_bin;
    std::string m_dir;
    std::string m_configPath;
    std::string m_socketPath;
    qvr::ctl::ControlClient m_control;
    // Index of the next command to send; equal to the number of commands once nothing is left to
    // send.
    std::size_t m_sentCommands = 0;
    // Meaningful only once m_sentCommands is above 0.
    Clock::time_point m_firstSend;
    ChildProcess m_directSim;
    ChildProcess m_dialSim;
    ChildProcess m_runner;
    std::vector<Feed> m_feeds;
    DemoNarrator m_narrator;
    // Acknowledgements by RTU and outcomes by command id, compared with the scenario in Report.
    DemoObservations m_seen;
    DemoTimeline m_timeline;
    const bool m_colour = UsesColour();
    // Command ids that have an outcome; as a set, it counts a repeated event once.
    std::set<int> m_settled;
    int m_ready = 0;
    bool m_quietSimulators = false;
    // Gathered by the steps as they go; if it is still empty at the end of Report, the demo
    // succeeded.
    std::vector<std::string> m_problems;
};

bool Demo::Prepare() {
    m_bin = OwnDirectory();
    if (!Executable(m_bin + "/qvr-rtu-sim")) {
        m_problems.push_back("no simulator at " + m_bin +
                             "/qvr-rtu-sim (build it: it belongs "
                             "next to qvrhost)");
        return false;
    }
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char templ[] = "/tmp/qvr-demo-XXXXXX";
    if (!mkdtemp(templ)) {
        m_problems.push_back("cannot create a temporary directory");
        return false;
    }
    // Set as soon as the directory exists, so that the destructor removes it whichever later step
    // fails.
    m_dir = templ;
    m_configPath = m_dir + "/demo.toml";
    m_socketPath = m_dir + "/control.sock";
    std::FILE* f = std::fopen(m_configPath.c_str(), "w");
    if (!f) {
        m_problems.push_back("cannot write " + m_configPath);
        return false;
    }
    const std::string text = DemoConfigText(m_dir);
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that the file is closed even after a short write. Its own result
    // counts too, since buffered data may fail to reach the disk only here.
    if (std::fclose(f) != 0 || !written) {
        m_problems.push_back("cannot write " + m_configPath);
        return false;
    }
    return true;
}

bool Demo::StartSimulators() {
    const std::string sim = m_bin + "/qvr-rtu-sim";
    std::string error;
    if (!m_directSim.Start(sim, DirectLineSimArgs(m_dir), error) ||
        !m_dialSim.Start(sim, DialLineSimArgs(m_dir), error)) {
        m_problems.push_back("simulator: " + error);
        return false;
    }
    for (ChildProcess* p : {&m_directSim, &m_dialSim}) {
        const std::string tag = p == &m_directSim ? "sim:direct" : "sim:dial";
        m_feeds.push_back({p, ChildProcess::Out, DemoOrigin::Simulator, tag});
        m_feeds.push_back({p, ChildProcess::Err, DemoOrigin::Simulator, tag});
    }
    const auto limit = Clock::now() + std::chrono::milliseconds(kReadyLimitMs);
    // m_ready grows inside Pump, through HandleLine. The loop also ends early when a simulator
    // closes both its streams, so one that dies at the start does not cost the whole limit.
    while (m_ready < 2 && Clock::now() < limit && StreamsOpen(m_directSim) &&
           StreamsOpen(m_dialSim)) {
        Pump(100);
    }
    if (m_ready < 2) {
        m_problems.push_back("the simulators did not publish their lines");
    }
    return m_ready == 2;
}

bool Demo::StartRunner() {
    std::string error;
    if (!m_runner.Start(m_bin + "/qvrhost", {"--config", m_configPath, "--control", m_socketPath},
                        error)) {
        m_problems.push_back("qvrhost: " + error);
        return false;
    }
    m_feeds.push_back({&m_runner, ChildProcess::Out, DemoOrigin::HostLog, "host"});
    m_feeds.push_back({&m_runner, ChildProcess::Err, DemoOrigin::HostRunner, "runner"});
    return true;
}

// Follows the run through the control socket: outcomes come as events, not as text to parse.
bool Demo::Watch() {
    const auto limit = Clock::now() + std::chrono::milliseconds(kControlLimitMs);
    std::string error;
    // The runner creates its socket some time after it starts, so a failed connect is retried.
    // Pumping between attempts keeps its start-up messages flowing and notices when its streams
    // end.
    while (!m_control.Connect(m_socketPath, error)) {
        if (!StreamsOpen(m_runner) || Clock::now() >= limit) {
            m_problems.push_back("cannot reach the runner's control socket " + m_socketPath + ": " +
                                 error);
            return false;
        }
        Pump(50);
    }
    // The watch is requested before AwaitSettled sends the first command, so that the request for
    // events precedes whatever the commands cause.
    if (!m_control.SendLine(R"({"request":"watch","events":["outcome","dial","log"]})")) {
        m_problems.push_back("the runner closed its control socket");
        return false;
    }
    return true;
}

// The scenario's commands go through the control socket, in order, as qvrctl send sends them;
// the last one a second after the others.
void Demo::SendCommands() {
    const auto& commands = TheDemoCommands();
    const auto now = Clock::now();
    while (m_sentCommands < commands.size()) {
        const DemoCommandSend& c = commands[m_sentCommands];
        // afterSecs counts from the first send, not from the previous command. With 0 a command
        // goes out in the same call as the first; with 1 the function returns here, and
        // AwaitSettled calls again about every 100 ms until a full second has passed.
        if (m_sentCommands > 0 && now - m_firstSend < std::chrono::seconds(c.afterSecs)) {
            return;
        }
        if (m_sentCommands == 0) {
            m_firstSend = now;
        }
        if (!m_control.SendLine(c.request)) {
            m_problems.push_back("the runner closed its control socket");
            // Counts the rest as sent, so that later calls neither retry nor report the same
            // failure again.
            m_sentCommands = commands.size();
            return;
        }
        ++m_sentCommands;
    }
}

void Demo::AwaitSettled() {
    const auto limit = Clock::now() + std::chrono::milliseconds(kSettleLimitMs);
    // The end of the runner's streams stops the wait as well, because no further outcome can be
    // expected then.
    while (!AllSettled() && StreamsOpen(m_runner) && Clock::now() < limit) {
        SendCommands();
        Pump(100);
    }
    if (!AllSettled()) {
        m_problems.push_back("not every command settled within " +
                             std::to_string(kSettleLimitMs / 1000) + " s");
    }
}

void Demo::StopRunner() {
    m_runner.Signal(SIGTERM);
    // The streams are drained before the wait for the exit: a child blocked on writing to a full
    // pipe could not finish.
    PumpUntilClosed(m_runner, kStopLimitMs);
    int status = -1;
    if (!m_runner.WaitExit(kStopLimitMs, status)) {
        m_problems.push_back("qvrhost did not stop after SIGTERM");
    } else if (status != 0) {
        m_problems.push_back("qvrhost exited with status " + std::to_string(status));
    }
}

void Demo::StopSimulators() {
    Pump(kQuietMs);
    m_quietSimulators = true;  // their own exit tables: the demo's summary shows the counts
    for (ChildProcess* p : {&m_directSim, &m_dialSim}) {
        // This step also runs after a failed start, when one or both simulators may not exist.
        if (!p->Running()) {
            continue;
        }
        p->Signal(SIGTERM);
        // The summary lines with the acknowledgement counts arrive during this drain; HandleLine
        // records them although it no longer prints them.
        PumpUntilClosed(*p, kStopLimitMs);
        int status = -1;
        if (!p->WaitExit(kStopLimitMs, status) || status != 0) {
            m_problems.push_back("a simulator did not stop cleanly");
        }
    }
}

int Demo::Report() {
    std::printf("\n%s\n", m_timeline.Format(m_scenario, m_colour).c_str());
    std::printf("%s\n", FormatSummary(m_scenario, m_seen, m_colour).c_str());
    for (const std::string& d : CompareWithScenario(m_scenario, m_seen)) {
        // Differences from the scenario join the problems met on the way, so either kind alone
        // makes the demo fail.
        m_problems.push_back(d);
    }
    if (m_problems.empty()) {
        std::printf("Every command and every RTU ended as expected.\n");
        return kExitOk;
    }
    std::printf("The demo did not go as expected:\n");
    for (const std::string& p : m_problems) {
        std::printf("  %s\n", p.c_str());
        std::fprintf(stderr, "qvrhost --demo: %s\n", p.c_str());
    }
    return kExitDiffers;
}

void Demo::PrintOverview() const {
    std::printf(
        "qvrhost --demo: two simulated serial lines on pseudo-terminals (qvr-rtu-sim), the\n"
        "runner on a temporary configuration, and six commands it is sent over its control\n"
        "socket, as qvrctl send sends them:\n\n");
    for (const DemoCommandPlan& c : m_scenario.commands) {
        std::printf("  command %d  RTU %d  %-6s  %s\n", c.id, c.rtu, c.mode.c_str(),
                    c.shows.c_str());
    }
    std::printf(
        "\nEach line below is tagged with where it came from: \"host\" the channel and RTU\n"
        "logs (qvrhost's stdout), \"runner\" the runner's own messages (its stderr),\n"
        "\"sim:direct\" and \"sim:dial\" the simulators. The first line of each kind is\n"
        "explained below it. The dial-mode connection time is a fixed 22 s: the demo takes\n"
        "about half a minute.\n\n");
    // stdout is fully buffered when it is not a terminal; the flush shows this text before the
    // long run begins.
    std::fflush(stdout);
}

// One round of input: waits up to timeoutMs for any source, then handles what is ready. It returns
// at the first activity, so callers that need a duration loop on their own clock.
void Demo::Pump(int timeoutMs) {
    std::vector<pollfd> fds;
    // feeds[i] belongs to fds[i]; closed streams are left out of both. The pointers refer into
    // m_feeds, so no handler may add a feed during a pump.
    std::vector<const Feed*> feeds;
    for (const Feed& f : m_feeds) {
        const int fd = f.process->Descriptor(f.stream);
        if (fd < 0) {
            continue;
        }
        fds.push_back({fd, POLLIN, 0});
        feeds.push_back(&f);
    }
    if (m_control.Descriptor() >= 0) {
        fds.push_back({m_control.Descriptor(), POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), timeoutMs) <= 0) {
        return;
    }
    // The control socket, when open, was added last, so its entry is the back one and the indices
    // of the feeds stay aligned.
    if (m_control.Descriptor() >= 0 && fds.back().revents != 0) {
        ReadControl();
    }
    for (std::size_t i = 0; i < feeds.size(); ++i) {
        if (fds[i].revents == 0) {
            continue;
        }
        // ReadLines does a single read of at most 4096 bytes; anything beyond that makes the next
        // poll return at once.
        for (const std::string& line : feeds[i]->process->ReadLines(feeds[i]->stream)) {
            HandleLine(*feeds[i], line);
        }
    }
    std::fflush(stdout);
}

void Demo::HandleLine(const Feed& feed, const std::string& line) {
    if (feed.origin == DemoOrigin::Simulator) {
        if (line == "READY") {
            ++m_ready;
        }
        // Has to come before the quiet check below, because the summaries are printed only after
        // the simulators are told to stop.
        if (const auto acks = ParseSimSummaryLine(line)) {
            m_seen.acks[acks->rtu] = acks->acks;
        }
        if (m_quietSimulators) {
            return;
        }
    }
    std::fputs(m_narrator.Narrate(feed.origin, feed.tag, line).c_str(), stdout);
}

// Takes lines until none is complete, so that several events that arrived together are handled in
// one round.
void Demo::ReadControl() {
    std::string line;
    for (;;) {
        const auto r = m_control.ReadLine(line, 0);
        if (r == qvr::ctl::ControlClient::ReadResult::Line) {
            HandleControlLine(line);
            continue;
        }
        if (r == qvr::ctl::ControlClient::ReadResult::Closed) {
            m_control.Close();  // the runner stopped
        }
        return;
    }
}

// Answers to the demo's requests and the outcome events.
void Demo::HandleControlLine(const std::string& line) {
    m_timeline.Take(line);
    const std::string notice = DemoTimeline::DialWaitNotice(line);
    if (!notice.empty()) {
        // The colour ends before the newline, so that nothing after it is coloured.
        std::fputs((Coloured(notice.substr(0, notice.size() - 1), "33", m_colour) + "\n").c_str(),
                   stdout);
    }
    if (const auto outcome = OutcomeOfEvent(line)) {
        m_settled.insert(outcome->id);
        m_seen.outcomes[outcome->id] = *outcome;
        return;
    }
    // With false as the last argument, parse yields a discarded value instead of throwing, and
    // is_object rejects it. An object without "ok" counts as accepted, so events pass through
    // silently.
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && !j.value("ok", true)) {
        m_problems.push_back("the runner refused a request: " + j.value("error", std::string()));
    }
}

// Measured against the scenario's planned ids, so a command not yet sent also keeps the wait
// going.
bool Demo::AllSettled() const {
    for (const DemoCommandPlan& c : m_scenario.commands) {
        if (!m_settled.count(c.id)) {
            return false;
        }
    }
    return true;
}

// True while either stream is open. The waiting loops use it as their sign that a process is still
// there.
bool Demo::StreamsOpen(const ChildProcess& p) const {
    return p.Descriptor(ChildProcess::Out) >= 0 || p.Descriptor(ChildProcess::Err) >= 0;
}

void Demo::PumpUntilClosed(const ChildProcess& p, int limitMs) {
    const auto limit = Clock::now() + std::chrono::milliseconds(limitMs);
    while (StreamsOpen(p) && Clock::now() < limit) {
        Pump(100);
    }
}

void Demo::RemoveWorkDir() {
    if (m_dir.empty()) {
        return;
    }
    std::remove(m_configPath.c_str());
    // The simulators remove their links when they stop; a link left by one that did not is
    // removed here.
    for (const char* name : {"/direct.tty", "/dialline.tty", "/modem.tty"}) {
        unlink((m_dir + name).c_str());
    }
    // rmdir removes only an empty directory, so the files have to go first. Clearing m_dir turns a
    // second call into a no-op.
    rmdir(m_dir.c_str());
    m_dir.clear();
}

int Demo::Run() {
    PrintOverview();
    // The first step that fails skips the rest, and its reason is already in m_problems. If Watch
    // fails, StopRunner is skipped and the runner is killed by its ChildProcess destructor.
    if (Prepare() && StartSimulators() && StartRunner() && Watch()) {
        AwaitSettled();
        StopRunner();
    }
    // Runs on every path, so simulators that did start are stopped before the report.
    StopSimulators();
    return Report();
}

}  // namespace

int RunDemo() {
    Demo demo;
    return demo.Run();
}

}  // namespace qvr::runner
