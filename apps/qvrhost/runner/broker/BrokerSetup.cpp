/*
 * Resolves the [mqtt] section into a BrokerSetup before any connection is made. Names left empty
 * get defaults, the TLS authorities are checked, and the password is read from its file. The first
 * problem ends the work with a Failure that starts with the place in the configuration, so a
 * caller gets either a whole setup or none.
 */
#include "broker/BrokerSetup.h"
#include "broker/BrokerBridge.h"
#include "broker/BrokerPayloads.h"
#include "config/ConfigFile.h"
#include "core/TextCodec.h"

namespace qvr::runner {

namespace {

std::string Where(const RunnerConfig& config, const char* key) {
    return EscapeControlBytes(config.file) + ":" + std::to_string(config.mqtt.line) + ": mqtt." +
           key + ": ";
}

}  // namespace

Result<BrokerSetup> PrepareBrokerSetup(const RunnerConfig& config, const std::string& hostName) {
    const MqttSection& mqtt = config.mqtt;
    BrokerSetup setup;
    setup.url = mqtt.broker;
    setup.address = BrokerAddress{mqtt.host, mqtt.port, mqtt.tls};
    setup.clientId = mqtt.clientId.empty() ? DefaultClientId(hostName, config.file) : mqtt.clientId;
    // The default prefix derives from the client id, so that must be settled first.
    setup.topics = BrokerTopics(mqtt.topicPrefix.empty() ? DefaultTopicPrefix(setup.clientId)
                                                         : mqtt.topicPrefix);
    setup.username = mqtt.username;
    setup.caFile = PathBesideConfig(config, mqtt.caFile);
    // Checked only when TLS would rely on the system's authorities; a ca_file makes this needless.
    if (mqtt.tls && mqtt.caFile.empty()) {
        if (const Result<> usable = SystemAuthoritiesUsable(); !usable) {
            return Failure{Where(config, "broker") + usable.error()};
        }
    }
    setup.qos = mqtt.qos;
    setup.statusIntervalSecs = mqtt.statusInterval;
    setup.runId = NewRunId();
    // Without a password file the password stays empty, which is no failure.
    if (mqtt.passwordFile.empty()) {
        return setup;
    }
    const std::string path = PathBesideConfig(config, mqtt.passwordFile);
    const Result<std::string> read = ReadConfigFile(path);
    if (!read) {
        return Failure{Where(config, "password_file") + read.error()};
    }
    const std::string& content = read.value();
    // The file holds the password on its first line; what follows the line is not part of it.
    const std::size_t end = content.find_first_of("\r\n");
    // "abc\r\ndef" gives "abc". Without a line break, end is npos and the whole content is taken;
    // spaces are kept.
    setup.password = content.substr(0, end);
    // Also met when the file begins with a line break, whatever follows it.
    if (setup.password.empty()) {
        return Failure{Where(config, "password_file") + EscapeControlBytes(path) +
                       ": holds no password on its first line"};
    }
    return setup;
}

}  // namespace qvr::runner
