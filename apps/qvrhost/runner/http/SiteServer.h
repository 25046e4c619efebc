// The site's HTTP endpoint: "/" the page, "/events" its live feed (Server-Sent Events, the
// events the control socket's watchers get, on a bounded queue each), "/metrics" for
// Prometheus and "/healthz" for load balancers. Its threads read only the snapshot the main
// loop hands over (Publish) and the metrics' own counts; nothing it does waits for a channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/Result.h"
#include "events/EventBus.h"
#include "http/SiteMetrics.h"
#include "http/SiteSnapshot.h"

namespace qvr::runner::http {

struct SiteServerOptions {
    std::string host = "127.0.0.1";
    int port = 9464;  // 0: any free port (Port() tells which)
    // Basic authentication: empty password: none. Never in a message.
    std::string username;
    std::string password;
    std::string certFile, keyFile;  // both given: TLS
    std::size_t eventQueueLength = kDefaultEventQueueLength;
};

// At most this many /events streams at once; one more is told 503.
constexpr int kMaxEventStreams = 16;
// Worker threads: every stream may hold one, and the rest serve other requests.
constexpr int kServerWorkers = kMaxEventStreams + 8;

class SiteServer {
public:
    // log: where the server's own lines go (a refused password, once per peer a minute).
    SiteServer(EventBus& bus, SiteServerOptions options);
    ~SiteServer();
    SiteServer(const SiteServer&) = delete;
    SiteServer& operator=(const SiteServer&) = delete;

    // Binds and starts serving on a thread of its own ("http"); what is wrong when the
    // address cannot be bound or the TLS files not read.
    Result<> Start();
    // Ends the streams and the thread; idempotent.
    void Stop();
    int Port() const { return m_port; }

    // The main loop's copy of the host; also takes in the queued events.
    void Publish(SiteSnapshot snapshot);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
};

}  // namespace qvr::runner::http
