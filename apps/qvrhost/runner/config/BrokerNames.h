// The names the runner uses at a broker, all of them checked: where the broker is, who the
// runner is there, and the topics under its prefix. Pure.
//
// Outside input (a configuration, a sender's ref) never adds a topic level or a wildcard:
// a prefix, a client id or a ref holding '+', '#' or a control byte is refused, and only the
// prefix may hold '/'.
#pragma once

#include <cstddef>
#include <string>

#include "core/Result.h"

namespace qvr::runner {

constexpr int kMqttPort = 1883;
constexpr int kMqttsPort = 8883;
// Longest client id, ref and topic prefix taken, in bytes.
constexpr std::size_t kMaxClientIdBytes = 128;
constexpr std::size_t kMaxRefBytes = 128;
constexpr std::size_t kMaxTopicPrefixBytes = 256;

struct BrokerAddress {
    std::string host;  // a name or an address; an IPv6 address without its brackets
    int port = kMqttPort;
    bool tls = false;
};

// "mqtt://host[:port]" or "mqtts://host[:port]" (1883 and 8883 without a port); an IPv6
// address in brackets. False with what is wrong for anything else, a user name or password
// in it included (they have keys of their own, and a password in a URL is shown wherever the
// URL is).
Result<BrokerAddress> ParseBrokerUrl(const std::string& url);

// Whether each is fit to stand in a topic or as the client id; what is wrong when not.
Result<> CheckTopicPrefix(const std::string& prefix);
Result<> CheckClientId(const std::string& clientId);
Result<> CheckRef(const std::string& ref);

// "<host>-<runner>", the runner being the configuration file's name without its directory
// and extension ("site12-qvrhost" for /etc/qvr/qvrhost.toml on site12); bytes unfit for a
// client id are written as '_'.
std::string DefaultClientId(const std::string& hostName, const std::string& configFile);
// "qvr/<client id>".
std::string DefaultTopicPrefix(const std::string& clientId);

// The topics under one prefix.
class BrokerTopics {
public:
    explicit BrokerTopics(std::string prefix) : m_prefix(std::move(prefix)) {}

    const std::string& Prefix() const { return m_prefix; }
    std::string Cmd() const { return m_prefix + "/cmd"; }
    std::string Accepted() const { return m_prefix + "/accepted"; }
    std::string Outcome() const { return m_prefix + "/outcome"; }
    std::string Status() const { return m_prefix + "/status"; }
    std::string Lost() const { return m_prefix + "/lost"; }
    std::string Frame(int rtu) const { return m_prefix + "/rtu/" + std::to_string(rtu) + "/frame"; }
    std::string Port(int number) const { return m_prefix + "/port/" + std::to_string(number); }

private:
    std::string m_prefix;
};

}  // namespace qvr::runner
