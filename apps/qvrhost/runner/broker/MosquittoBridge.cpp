// The broker bridge's connection on libmosquitto, the one file that calls the library: its
// life, its reconnects and its stop, driven from a loop of its own. One thread waits on the
// client's socket and a wake (raised when an event arrives in the bridge's queue), and
// every libmosquitto call and callback happens on that thread. Where each message goes is
// BrokerRoutes'; what a cmd becomes is BrokerIntake's. A connection is one client
// object, made for the attempt and destroyed when it ends, so that what was in flight is
// sent again from the outbox and never twice by the library.
//
// The session at the broker outlives the connection (clean session off, one client id): the
// broker keeps the subscription to cmd and queues the cmds that come while the runner is away
// or reconnecting, and hands them over when it is back. libmosquitto acknowledges a cmd as it
// reads it, before the runner has taken it; a runner killed between the two loses that cmd,
// and only a sender that sends a ref again closes that window (README: "The one window").
#include <mosquitto.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "broker/BridgeSystem.h"
#include "broker/BrokerBridge.h"
#include "broker/BrokerIntake.h"
#include "broker/BrokerOutbox.h"
#include "broker/BrokerRoutes.h"
#include "broker/MosquittoReason.h"
#include "core/ConsoleWriter.h"
#include "host/ThreadName.h"
#include "host/WakeSignal.h"
#include "ledger/OutcomeEvent.h"
#include "logs/LogWriter.h"

namespace qvr::runner {

namespace {

using Clock = std::chrono::steady_clock;

// After this long without a message either way the library pings the broker, and a broker
// that has not answered the ping this long after is taken for gone: a hung broker is noticed
// within one to two times this.
constexpr int kKeepAliveSecs = 30;
// A connection that lasted at least this long is tried again at once when it ends; one that
// ends sooner waits its back-off, so that a broker which takes and drops connections is not
// met in a loop.
constexpr int kSteadyConnectionSecs = 1;
// An attempt whose connection the broker has not accepted by then is given up.
constexpr int kConnectTimeoutSecs = 10;
// Messages handed to the broker and not yet acknowledged, at most.
constexpr std::size_t kMaxInFlight = 100;
// Events taken from the bus's queue at once, between two looks at the socket.
constexpr std::size_t kTakeAtOnce = 512;
constexpr int kLongestPollMs = 1000;

void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

std::string MosquittoReason(int rc, int err, const std::string& caFile) {
    switch (rc) {
        case MOSQ_ERR_ERRNO:
            return err != 0 ? SocketErrorText(err) : "the broker closed the connection";
        case MOSQ_ERR_SUCCESS:
        case MOSQ_ERR_CONN_LOST:
            return "the broker closed the connection";
        case MOSQ_ERR_KEEPALIVE:
            return "keep-alive time-out: no answer to a ping within " +
                   std::to_string(kKeepAliveSecs) + " s";
        case MOSQ_ERR_TLS:
            return "the TLS handshake failed: the broker's certificate did not pass the check "
                   "against " +
                   (caFile.empty() ? std::string("the system's certificate authorities (give "
                                                 "ca_file for an authority of your own)")
                                   : "ca_file " + caFile) +
                   ", or the broker does not speak TLS there";
        default:
            return mosquitto_strerror(rc);
    }
}

namespace {

class MosquittoBridge : public BrokerBridge {
public:
    MosquittoBridge(const BrokerSetup& setup, CommandService& control, EventBus& bus,
                    DeliveredReport delivered)
        : m_setup(setup),
          m_control(control),
          m_bus(bus),
          m_delivered(std::move(delivered)),
          m_routes(setup.topics, setup.runId, setup.qos),
          m_intake(control, m_routes, "broker " + setup.url) {}

    ~MosquittoBridge() override { Stop(std::chrono::milliseconds(0)); }

    Result<> Start(const UndeliveredOutcomes& undelivered);
    void Stop(std::chrono::milliseconds flush) override;
    bool IsConnected() const override { return m_up.load(); }

private:
    enum class Link { Down, Connecting, Up };

    void Run();
    void Wake();
    int PollTimeoutMs(Clock::time_point now) const;
    void Service(bool socketReady);

    void Attempt(Clock::time_point now);
    void Connected();
    void AttemptFailed(const std::string& reason, bool refusedByBroker);
    void ConnectionLost(const std::string& reason);
    void Teardown();

    void TakeEvents();
    void Offer(const EventPtr& event);
    void PublishWaiting();
    void PublishStatus();
    void PublishLost();
    bool PublishDirect(const BrokerMessage& m, int* mid = nullptr);
    void Acknowledged(int mid);
    void HandleMessage(const mosquitto_message& message);
    void FinishStop();
    std::string Where() const { return "broker " + m_setup.url; }

    // Callbacks, on the bridge's thread (inside a libmosquitto call): they only take note.
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnPublish(mosquitto*, void* self, int mid);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);

    const BrokerSetup m_setup;
    CommandService& m_control;
    EventBus& m_bus;
    const DeliveredReport m_delivered;
    const BrokerRoutes m_routes;
    BrokerIntake m_intake;

    std::shared_ptr<EventSubscription> m_events;
    // Shared with the subscription's notice, which the bus may still call a moment after the
    // bridge let it go (a publish under way): the wake goes with the last of the two.
    std::shared_ptr<WakeSignal> m_wake;
    std::thread m_thread;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_up{false};  // m_link is Up, for other threads
    std::atomic<std::int64_t> m_flushMs{0};
    std::mutex m_stopMutex;
    bool m_stopped = false;

    // The bridge thread's own.
    mosquitto* m_mosq = nullptr;
    Link m_link = Link::Down;
    Clock::time_point m_nextAttempt;
    Clock::time_point m_attemptStarted;
    Clock::time_point m_nextStatus;
    ReconnectBackoff m_backoff;
    BrokerOutbox m_outbox;
    bool m_statusDue = false;
    int m_connack = -1;             // the broker's answer to this connection's CONNECT, -1 none yet
    bool m_libraryDropped = false;  // the library saw the connection end
    int m_droppedRc = MOSQ_ERR_SUCCESS;  // and why, as it said
    Clock::time_point m_connectedAt;
    int m_lostMid = 0;  // the lost event in flight, 0 none
    std::uint64_t m_lostInFlight = 0;
    bool m_outageTold = false;
    std::set<std::string> m_refusalsTold;  // the broker's refusals told in this outage
    std::set<int> m_fromEarlier;           // outcomes queued at start: the bus's copy is skipped
};

Result<> MosquittoBridge::Start(const UndeliveredOutcomes& undelivered) {
    InitLibrary();
    auto wake = std::make_shared<WakeSignal>();
    if (Result<> made = MakeBridgeWake(*wake); !made) {
        return made;
    }
    m_wake = wake;
    m_events = m_bus.Subscribe(static_cast<EventKinds>(EventKind::Outcome) |
                                   static_cast<EventKinds>(EventKind::Frame) |
                                   static_cast<EventKinds>(EventKind::Port),
                               kDefaultEventQueueLength, [wake] { wake->Raise(); });
    // After subscribing: an outcome settled in between is in both, and the bus's copy is
    // skipped.
    const std::vector<LedgerEntry> earlier =
        undelivered ? undelivered() : std::vector<LedgerEntry>();
    for (const LedgerEntry& e : earlier) {
        m_outbox.Push(m_routes.Outcome(*MakeOutcomeEvent(e)));
        m_fromEarlier.insert(e.id);
    }
    if (!earlier.empty()) {
        RunnerMessage(Where() + ": " + std::to_string(earlier.size()) +
                      " outcome(s) of an earlier run not yet delivered; they go first");
    }
    m_nextAttempt = Clock::now();
    m_thread = std::thread([this] {
        NameThisThread("broker");
        QueueMessagesOfThisThread();
        Run();
    });
    return {};
}

void MosquittoBridge::Stop(std::chrono::milliseconds flush) {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    if (m_stopped) {
        return;
    }
    m_stopped = true;
    m_flushMs = flush.count();
    m_stopRequested = true;
    Wake();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_events) {
        m_bus.Unsubscribe(m_events);
    }
    m_events.reset();
    m_wake.reset();
}

void MosquittoBridge::Wake() {
    if (m_wake) {
        m_wake->Raise();
    }
}

void MosquittoBridge::Run() {
    Clock::time_point flushUntil{};
    bool stopping = false;
    while (true) {
        const Clock::time_point now = Clock::now();
        if (m_stopRequested && !stopping) {
            stopping = true;
            flushUntil = now + std::chrono::milliseconds(m_flushMs.load());
        }
        TakeEvents();
        if (stopping) {
            const bool drained = !m_outbox.HasWaiting() && m_outbox.InFlight() == 0 &&
                                 m_events->Queued() == 0 && m_events->PendingLost() == 0;
            if (m_link != Link::Up || drained || now >= flushUntil) {
                break;
            }
        }
        if (m_link == Link::Down && !stopping && now >= m_nextAttempt) {
            Attempt(now);
        }
        if (m_link == Link::Connecting &&
            now - m_attemptStarted >= std::chrono::seconds(kConnectTimeoutSecs)) {
            AttemptFailed(
                "no answer from the broker within " + std::to_string(kConnectTimeoutSecs) + " s",
                false);
        }
        if (m_link == Link::Up) {
            if (m_statusDue || now >= m_nextStatus) {
                PublishStatus();
            }
            PublishLost();
            PublishWaiting();
        }

        const int socket = m_mosq ? mosquitto_socket(m_mosq) : -1;
        const bool wantWrite = socket >= 0 && mosquitto_want_write(m_mosq);
        Service(WaitForBridge(*m_wake, socket, wantWrite, PollTimeoutMs(Clock::now())));
    }
    FinishStop();
}

int MosquittoBridge::PollTimeoutMs(Clock::time_point now) const {
    const auto until = [now](Clock::time_point t) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
        return static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(ms, INT_MAX)));
    };
    int timeout = kLongestPollMs;
    if (m_link == Link::Down) {
        timeout = std::min(timeout, until(m_nextAttempt));
    }
    if (m_link == Link::Up) {
        timeout = std::min(timeout, until(m_nextStatus));
    }
    if (m_link == Link::Up && m_outbox.HasWaiting() && m_outbox.InFlight() < kMaxInFlight) {
        timeout = 0;
    }
    return timeout;
}

// Reads, writes and keeps the connection alive; then acts on what the callbacks noted.
void MosquittoBridge::Service(bool socketReady) {
    if (!m_mosq) {
        return;
    }
    // The library's own loop, without waiting, does what the socket is ready for (a TLS
    // handshake included); without readiness only the keep-alive is looked after.
    errno = 0;
    const int rc = socketReady ? mosquitto_loop(m_mosq, 0, 1) : mosquitto_loop_misc(m_mosq);
    const int err = errno;
    const bool failed = rc != MOSQ_ERR_SUCCESS || m_libraryDropped;
    // The library's own account of the end (a keep-alive time-out, say) says more than the
    // loop's "no connection".
    const int why =
        m_droppedRc != MOSQ_ERR_SUCCESS && m_droppedRc != MOSQ_ERR_CONN_LOST &&
                (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST)
            ? m_droppedRc
            : rc;
    const std::string reason = MosquittoReason(why, err, m_setup.caFile);
    if (m_link == Link::Connecting) {
        if (m_connack == 0) {
            Connected();
        } else if (m_connack > 0) {
            std::string why = mosquitto_connack_string(m_connack);
            if (!why.empty() && why.back() == '.') {
                why.pop_back();
            }
            AttemptFailed(why, true);
        } else if (failed) {
            AttemptFailed(reason, false);
        }
    } else if (m_link == Link::Up && failed) {
        ConnectionLost(reason);
    }
}

void MosquittoBridge::Attempt(Clock::time_point now) {
    m_connack = -1;
    m_libraryDropped = false;
    m_droppedRc = MOSQ_ERR_SUCCESS;
    // Clean session off: the broker keeps the session, and what it queued for it, between
    // connections and runs.
    m_mosq = mosquitto_new(m_setup.clientId.c_str(), false, this);
    if (!m_mosq) {
        AttemptFailed("cannot make a client: " + std::string(std::strerror(errno)), false);
        return;
    }
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(m_mosq, static_cast<unsigned>(kMaxInFlight));
    mosquitto_connect_callback_set(m_mosq, &MosquittoBridge::OnConnect);
    mosquitto_disconnect_callback_set(m_mosq, &MosquittoBridge::OnDisconnect);
    mosquitto_publish_callback_set(m_mosq, &MosquittoBridge::OnPublish);
    mosquitto_message_callback_set(m_mosq, &MosquittoBridge::OnMessage);
    int rc = MOSQ_ERR_SUCCESS;
    if (!m_setup.username.empty()) {
        rc = mosquitto_username_pw_set(
            m_mosq, m_setup.username.c_str(),
            m_setup.password.empty() ? nullptr : m_setup.password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && m_setup.address.tls) {
        if (m_setup.caFile.empty()) {
            rc = mosquitto_int_option(m_mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        } else {
            rc = mosquitto_tls_set(m_mosq, m_setup.caFile.c_str(), nullptr, nullptr, nullptr,
                                   nullptr);
        }
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        const BrokerMessage will = m_routes.Will();
        rc = mosquitto_will_set(m_mosq, will.topic.c_str(), static_cast<int>(will.payload.size()),
                                will.payload.data(), will.qos, will.retain);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_connect_async(m_mosq, m_setup.address.host.c_str(), m_setup.address.port,
                                     kKeepAliveSecs);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        std::string reason = MosquittoReason(rc, errno, m_setup.caFile);
        if (rc == MOSQ_ERR_INVAL && m_setup.address.tls && !m_setup.caFile.empty()) {
            reason += " (ca_file " + m_setup.caFile + ")";
        }
        AttemptFailed(reason, false);
        return;
    }
    m_link = Link::Connecting;
    m_attemptStarted = now;
}

void MosquittoBridge::Connected() {
    m_link = Link::Up;
    m_up = true;
    m_connectedAt = Clock::now();
    m_backoff.Reset();
    m_outageTold = false;
    m_refusalsTold.clear();
    RunnerMessage(Where() + ": connected (run " + m_setup.runId + ")");
    // At QoS 1 whatever qos says for what the runner publishes: a cmd the broker queued for
    // this session is then held until it is acknowledged.
    mosquitto_subscribe(m_mosq, nullptr, m_setup.topics.Cmd().c_str(), 1);
    PublishStatus();
}

void MosquittoBridge::AttemptFailed(const std::string& reason, bool refusedByBroker) {
    Teardown();
    const int wait = m_backoff.NextWaitSecs();
    m_nextAttempt = Clock::now() + std::chrono::seconds(wait);
    if (refusedByBroker) {
        // Told once: it stays so until someone changes the broker or the configuration.
        if (m_refusalsTold.insert(reason).second) {
            RunnerMessage(Where() + " refused the connection: " + reason +
                              "; outcomes and events wait while it is tried again",
                          LogPriority::Error);
        }
        m_outageTold = true;
        return;
    }
    if (!m_outageTold) {
        RunnerMessage(Where() + ": cannot connect (" + reason +
                          "); outcomes and events wait while it is tried again",
                      LogPriority::Warning);
        m_outageTold = true;
    }
}

void MosquittoBridge::ConnectionLost(const std::string& reason) {
    Teardown();
    // A broker that went away is often back soon (a restart): the first attempt comes at
    // once, and the back-off begins when that one fails.
    const Clock::time_point now = Clock::now();
    m_nextAttempt = now - m_connectedAt >= std::chrono::seconds(kSteadyConnectionSecs)
                        ? now
                        : now + std::chrono::seconds(m_backoff.NextWaitSecs());
    RunnerMessage(Where() + ": connection lost (" + reason + "); outcomes and events wait, up to " +
                      std::to_string(kBrokerOutboxLength) + ", while it is tried again",
                  LogPriority::Warning);
    m_outageTold = true;
}

void MosquittoBridge::Teardown() {
    m_up = false;
    if (m_mosq) {
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
    m_link = Link::Down;
    m_outbox.ConnectionLost();
    if (m_lostMid != 0) {
        m_outbox.AddLost(m_lostInFlight);
        m_lostMid = 0;
        m_lostInFlight = 0;
    }
}

void MosquittoBridge::TakeEvents() {
    for (;;) {
        const std::vector<EventPtr> events = m_events->Take(kTakeAtOnce);
        for (const EventPtr& e : events) {
            Offer(e);
        }
        if (events.size() < kTakeAtOnce) {
            return;
        }
    }
}

void MosquittoBridge::Offer(const EventPtr& e) {
    if (e->kind == EventKind::Outcome && m_fromEarlier.erase(e->command) != 0) {
        return;
    }
    EventRoute route = m_routes.Event(*e);
    if (route.message) {
        m_outbox.Push(std::move(*route.message));
    }
    m_outbox.AddLost(route.lost);
    m_statusDue = m_statusDue || route.statusChanged;
}

bool MosquittoBridge::PublishDirect(const BrokerMessage& m, int* mid) {
    const int rc =
        mosquitto_publish(m_mosq, mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                          m.payload.data(), m.qos, m.retain);
    return rc == MOSQ_ERR_SUCCESS;
}

void MosquittoBridge::PublishWaiting() {
    while (m_mosq && m_outbox.HasWaiting() && m_outbox.InFlight() < kMaxInFlight) {
        const BrokerMessage& m = m_outbox.Next();
        int mid = 0;
        const int rc =
            mosquitto_publish(m_mosq, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                              m.payload.data(), m.qos, m.retain);
        if (rc == MOSQ_ERR_SUCCESS) {
            m_outbox.MarkHandedOver(mid);
            continue;
        }
        if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) {
            ConnectionLost(MosquittoReason(rc, errno, m_setup.caFile));
            return;
        }
        // The broker could never take this one (too large, say): it is dropped and counted.
        RunnerMessage(Where() + ": a message to " + m.topic +
                          " cannot be published: " + MosquittoReason(rc, errno, m_setup.caFile),
                      LogPriority::Warning);
        m_outbox.DiscardNext();
    }
}

void MosquittoBridge::PublishStatus() {
    m_statusDue = false;
    m_nextStatus = Clock::now() + std::chrono::seconds(m_setup.statusIntervalSecs);
    PublishDirect(m_routes.Status(m_control.Status()));
}

void MosquittoBridge::PublishLost() {
    if (m_lostMid != 0 || m_outbox.Lost() == 0) {
        return;
    }
    const std::uint64_t count = m_outbox.TakeLost();
    // Once per outage: the count of the outage is told when the broker is back.
    RunnerMessage(Where() + ": " + std::to_string(count) +
                      " message(s) dropped (the outbox holds " +
                      std::to_string(kBrokerOutboxLength) +
                      " while the broker is away; the oldest go first); " + m_setup.topics.Lost() +
                      " tells the count",
                  LogPriority::Warning);
    int mid = 0;
    if (!PublishDirect(m_routes.Lost(count), &mid)) {
        m_outbox.AddLost(count);
        return;
    }
    m_lostMid = mid;
    m_lostInFlight = count;
}

void MosquittoBridge::Acknowledged(int mid) {
    if (mid == m_lostMid && m_lostMid != 0) {
        m_lostMid = 0;
        m_lostInFlight = 0;
        return;
    }
    BrokerMessage m;
    if (m_outbox.Acknowledge(mid, m) && m.command != 0 && m_delivered) {
        m_delivered(m.command);
    }
}

void MosquittoBridge::HandleMessage(const mosquitto_message& message) {
    if (!message.topic || m_setup.topics.Cmd() != message.topic) {
        return;
    }
    const std::string payload = message.payload && message.payloadlen > 0
                                    ? std::string(static_cast<const char*>(message.payload),
                                                  static_cast<std::size_t>(message.payloadlen))
                                    : std::string();
    m_outbox.Push(m_intake.Take(payload, message.retain, m_stopRequested));
}

// The status a stopping runner leaves: offline, retained, written ahead of the DISCONNECT (a
// clean close leaves the last will unsaid; the broker takes the two in their order). Nothing
// is read any more: a cmd read now could not be taken nor its refusal be sent, while one left
// unread stays with the session and comes to the next run.
void MosquittoBridge::FinishStop() {
    if (m_link == Link::Up && m_mosq) {
        m_outbox.ConnectionLost();  // nothing in flight is waited for any more
        PublishDirect(m_routes.Offline());
        mosquitto_disconnect(m_mosq);
        const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
        while (mosquitto_want_write(m_mosq) && Clock::now() < until) {
            bool writable = false;
            if (!WaitSocketWritable(mosquitto_socket(m_mosq), 100, writable)) {
                break;
            }
            if (writable && mosquitto_loop_write(m_mosq, 1) != MOSQ_ERR_SUCCESS) {
                break;
            }
        }
    }
    if (m_mosq) {
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
    m_link = Link::Down;
    m_up = false;
    const std::size_t left = m_outbox.Waiting() + m_outbox.InFlight();
    const std::uint64_t dropped = m_outbox.Lost();
    if (left > 0 || dropped > 0) {
        RunnerMessage(
            Where() + ": " + std::to_string(left) + " message(s) not delivered at the stop" +
                (dropped > 0
                     ? ", " + std::to_string(dropped) + " dropped before (the outbox was full)"
                     : std::string()),
            LogPriority::Warning);
    }
}

void MosquittoBridge::OnConnect(mosquitto*, void* self, int rc) {
    static_cast<MosquittoBridge*>(self)->m_connack = rc;
}

void MosquittoBridge::OnDisconnect(mosquitto*, void* self, int rc) {
    auto* bridge = static_cast<MosquittoBridge*>(self);
    bridge->m_libraryDropped = true;
    bridge->m_droppedRc = rc;
}

void MosquittoBridge::OnPublish(mosquitto*, void* self, int mid) {
    static_cast<MosquittoBridge*>(self)->Acknowledged(mid);
}

void MosquittoBridge::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    if (message) {
        static_cast<MosquittoBridge*>(self)->HandleMessage(*message);
    }
}

}  // namespace

bool BrokerBridgeBuilt() {
    return true;
}

Result<std::unique_ptr<BrokerBridge>> StartBrokerBridge(const BrokerSetup& setup,
                                                        CommandService& control, EventBus& bus,
                                                        DeliveredReport delivered,
                                                        const UndeliveredOutcomes& undelivered) {
    auto bridge = std::make_unique<MosquittoBridge>(setup, control, bus, std::move(delivered));
    if (Result<> started = bridge->Start(undelivered); !started) {
        return Failure{started.error()};
    }
    return std::unique_ptr<BrokerBridge>(std::move(bridge));
}

}  // namespace qvr::runner
