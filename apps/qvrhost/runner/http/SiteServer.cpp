/*
 * Serves the metrics, the health check, the status page and its event stream over HTTP or HTTPS.
 * Start sets up and binds the server, then starts the taking thread and the listening thread; Stop
 * ends them in an order that lets open streams finish first. Publish hands over a new snapshot by
 * swapping a shared pointer, and handlers render from the one they got through Current together
 * with a copy of the counts. Requests pass the method and password checks before they reach a
 * route.
 */
#include "http/SiteServer.h"

#include <httplib.h>

#include <chrono>
#include <ctime>

#include "host/ThreadName.h"
#include "http/MetricsPage.h"
#include "http/MetricsText.h"
#include "http/StatusPage.h"
#include "logs/LogWriter.h"

namespace qvr::runner::http {

namespace {

constexpr time_t kReadTimeoutSecs = 5;
constexpr time_t kWriteTimeoutSecs = 5;
constexpr std::size_t kMaxBodyBytes = 4096;
// How often a stream sends the page's snapshot, and so how long it may wait for events.
constexpr std::chrono::milliseconds kStreamBeat(1000);
constexpr std::int64_t kRefusalLogSecs = 60;

std::int64_t UnixNow() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Compares without stopping at the first difference: the time taken tells nothing of a secret.
bool SameSecret(const std::string& a, const std::string& b) {
    // The loop covers the shorter length only, so a difference in length has to count from the
    // outset: "abc" against "abcd" has no differing byte and must still fail.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// The blank line ends the message. The data must hold no line break, as each further line would
// need a "data: " of its own.
std::string SseMessage(const std::string& event, const std::string& data) {
    return "event: " + event + "\ndata: " + data + "\n\n";
}

}  // namespace

struct SiteServer::Impl {
    Impl(EventBus& b, SiteServerOptions o) : bus(b), options(std::move(o)), metrics(b) {}

    EventBus& bus;
    SiteServerOptions options;
    SiteMetrics metrics;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<int> streams{0};
    std::string expectedAuthorization;  // empty: no authentication

    std::mutex snapshotMutex;
    // Starts as an empty snapshot, so that a request served before the first Publish has something
    // to render and Current never returns null.
    std::shared_ptr<const SiteSnapshot> snapshot = std::make_shared<SiteSnapshot>();

    std::mutex refusalMutex;
    std::map<std::string, std::int64_t> refusalLogged;  // peer -> when its 401 was last logged

    // The caller gets a share of the snapshot, so it stays alive through a rendering even if
    // Publish replaces it meanwhile.
    std::shared_ptr<const SiteSnapshot> Current() {
        std::lock_guard<std::mutex> lock(snapshotMutex);
        return snapshot;
    }

    bool Authorized(const httplib::Request& req) {
        if (expectedAuthorization.empty()) {
            return true;
        }
        // The whole header is compared, scheme included. A missing header reads as an empty string
        // and so does not match.
        return SameSecret(req.get_header_value("Authorization"), expectedAuthorization);
    }

    void LogRefusal(const std::string& peer) {
        const std::int64_t now = UnixNow();
        {
            std::lock_guard<std::mutex> lock(refusalMutex);
            auto it = refusalLogged.find(peer);
            // For a peer logged at second 100, a refusal at 130 is silent and one at 160 is logged
            // again.
            if (it != refusalLogged.end() && now - it->second < kRefusalLogSecs) {
                return;
            }
            refusalLogged[peer] = now;
            // Peers that stopped asking leave the map after their minute.
            for (auto p = refusalLogged.begin(); p != refusalLogged.end();) {
                // The entry just written has age 0 and survives the sweep; erase returns the next
                // entry, so the loop goes on from a valid iterator.
                p = now - p->second >= kRefusalLogSecs ? refusalLogged.erase(p) : std::next(p);
            }
        }
        RunnerMessage("http: " + peer + ": refused, wrong or missing password",
                      LogPriority::Warning);
    }

    void Routes();
    void StreamEvents(httplib::Response& res);
};

void SiteServer::Impl::Routes() {
    // Runs before routing, so the routes need no checks of their own and a new one is covered too.
    // The method is tested first: a POST gets 405 with or without a password.
    server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "GET" && req.method != "HEAD") {
            res.status = 405;
            res.set_header("Allow", "GET, HEAD");
            res.set_content("only GET and HEAD are served\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!Authorized(req)) {
            LogRefusal(req.remote_addr);
            res.status = 401;
            res.set_header("Connection", "close");
            res.set_header("WWW-Authenticate", "Basic realm=\"qvrhost\", charset=\"UTF-8\"");
            res.set_content("a password is needed\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        // Takes in what still waits on the queue, so that the reply counts events the taking
        // thread has not reached yet.
        metrics.TakeEvents(UnixNow());
        res.set_content(RenderMetrics(*Current(), metrics.Copy()), kMetricsContentType);
    });
    server->Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
        const SiteHealth health = HealthOf(*Current());
        res.status = health.ok ? 200 : 503;
        res.set_content(health.ok ? "ok\n" : health.reason + "\n", "text/plain; charset=utf-8");
    });
    server->Get("/", [this](const httplib::Request&, httplib::Response& res) {
        metrics.TakeEvents(UnixNow());
        // The page carries its script and style inline, hence 'unsafe-inline'; connect-src 'self'
        // is what lets the script open its event stream.
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                       "img-src data:; connect-src 'self'");
        res.set_header("Cache-Control", "no-store");
        res.set_content(RenderStatusPage(*Current(), metrics.Copy()), "text/html; charset=utf-8");
    });
    server->Get("/events",
                [this](const httplib::Request&, httplib::Response& res) { StreamEvents(res); });
}

// One stream: every event as the watchers get it, a "lost" event where its queue overflowed,
// and the page's snapshot every beat. A client that does not read is cut off by the write
// time-out; its queue stays bounded meanwhile.
void SiteServer::Impl::StreamEvents(httplib::Response& res) {
    // Adding and testing in one atomic step keeps two clients from both taking the last place. If
    // the limit were 4, the fifth would see 4, take its count back and be refused.
    if (streams.fetch_add(1) >= kMaxEventStreams) {
        streams.fetch_sub(1);
        res.status = 503;
        res.set_header("Retry-After", "10");
        res.set_header("Connection", "close");
        res.set_content("too many event streams\n", "text/plain");
        return;
    }
    auto events = bus.Subscribe(kAllEventKinds, options.eventQueueLength);
    res.set_header("Cache-Control", "no-store");
    // Shared because the provider keeps it from call to call. It starts at the clock's epoch, long
    // enough ago as a rule for the first call to send a snapshot at once.
    auto lastBeat = std::make_shared<std::chrono::steady_clock::time_point>();
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, events, lastBeat](std::size_t, httplib::DataSink& sink) {
            // Returning false ends the stream and frees its worker when the server stops.
            if (stopping) {
                return false;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now - *lastBeat >= kStreamBeat) {
                *lastBeat = now;
                metrics.TakeEvents(UnixNow());
                const std::string beat =
                    SseMessage("snapshot", PageStateJson(*Current(), metrics.Copy()));
                if (!sink.write(beat.data(), beat.size())) {
                    return false;
                }
            }
            // A quarter of the beat, 250 ms, bounds how late a quiet stream notices a stop or a
            // due snapshot.
            events->WaitFor(kStreamBeat / 4);
            std::string out;
            for (const EventPtr& e : events->Take(1000)) {
                out += SseMessage(EventKindName(e->kind), e->json);
            }
            // With no events nothing is written, but true keeps the stream open for the next call.
            return out.empty() || sink.write(out.data(), out.size());
        },
        [this, events](bool) {
            // Undoes the subscription and the place taken above once the response is over, whether
            // it ended well or not; without it the places would run out.
            bus.Unsubscribe(events);
            streams.fetch_sub(1);
        });
}

// Building Impl also builds its SiteMetrics, which subscribes to the bus, so events are queued
// even before Start.
SiteServer::SiteServer(EventBus& bus, SiteServerOptions options)
    : m_impl(std::make_unique<Impl>(bus, std::move(options))) {}

SiteServer::~SiteServer() {
    Stop();
}

Result<> SiteServer::Start() {
    Impl& s = *m_impl;
    if (!s.options.certFile.empty()) {
        auto tls = std::make_unique<httplib::SSLServer>(s.options.certFile.c_str(),
                                                        s.options.keyFile.c_str());
        if (!tls->is_valid()) {
            return Failure{"cannot use the certificate " + s.options.certFile + " with the key " +
                           s.options.keyFile};
        }
        s.server = std::move(tls);
    } else {
        s.server = std::make_unique<httplib::Server>();
    }
    if (!s.options.password.empty()) {
        s.expectedAuthorization =
            httplib::make_basic_authentication_header(s.options.username, s.options.password)
                .second;
    }
    // httplib takes ownership of the pool and deletes it. An open event stream holds one of these
    // workers for as long as it lasts.
    s.server->new_task_queue = [] { return new httplib::ThreadPool(kServerWorkers); };
    s.server->set_read_timeout(kReadTimeoutSecs, 0);
    s.server->set_write_timeout(kWriteTimeoutSecs, 0);
    // One request per connection: an idle kept-alive connection would hold a worker for its
    // time-out, and a crowd of them would starve the scrapes. Prometheus and the page's stream
    // lose nothing by it.
    s.server->set_keep_alive_max_count(1);
    s.server->set_payload_max_length(kMaxBodyBytes);
    s.Routes();
    // Binding is done here and not in the thread, so that a port in use comes back to the caller
    // as a failure, before any thread has been started.
    if (s.options.port == 0) {
        m_port = s.server->bind_to_any_port(s.options.host);
        if (m_port <= 0) {
            return Failure{"cannot listen on " + s.options.host + ": " + std::strerror(errno)};
        }
    } else if (!s.server->bind_to_port(s.options.host, s.options.port)) {
        return Failure{"cannot listen on " + s.options.host + ":" + std::to_string(s.options.port) +
                       ": " + std::strerror(errno)};
    } else {
        m_port = s.options.port;
    }
    s.metrics.StartTaking();
    // The thread uses a plain pointer, which holds because Stop joins it before it destroys the
    // server.
    httplib::Server* server = s.server.get();
    s.thread = std::thread([server] {
        NameThisThread("http");
        server->listen_after_bind();
    });
    return {};
}

void SiteServer::Stop() {
    Impl& s = *m_impl;
    // Covers a server that never got this far in Start and a second call, such as the destructor's
    // after an explicit Stop.
    if (!s.server) {
        return;
    }
    // Set before the server is stopped, so that stream providers give up at their next call. The
    // server is destroyed only after its thread has ended, and the taking thread goes last, once
    // no handler is left.
    s.stopping = true;
    s.server->stop();
    if (s.thread.joinable()) {
        s.thread.join();
    }
    s.server.reset();
    s.metrics.StopTaking();
}

void SiteServer::Publish(SiteSnapshot snapshot) {
    Impl& s = *m_impl;
    // Must come before the move below, which may empty the snapshot. Taking events here also keeps
    // the queue drained when nobody scrapes.
    s.metrics.TakeEvents(snapshot.taken);
    auto fresh = std::make_shared<const SiteSnapshot>(std::move(snapshot));
    // The lock covers the pointer swap alone; the new snapshot is built before it, so requests
    // wait only briefly.
    std::lock_guard<std::mutex> lock(s.snapshotMutex);
    s.snapshot = std::move(fresh);
}

}  // namespace qvr::runner::http
