/*
 * Checks and derives the names an MQTT connection needs: the broker's address, the client id, the
 * topic prefix and refs. The checks return a Failure whose text says what is wrong, mostly worded
 * to follow the name of the setting. The character rule is shared, so an id that passes fits into
 * a topic as a single level, and the default id is made to obey the same rule.
 */
#include "config/BrokerNames.h"

#include <cctype>
#include <climits>
#include <cstdlib>

namespace qvr::runner {

namespace {

bool IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// A byte that may stand in one topic level and in a client id: visible ASCII, no wildcard,
// no level separator.
bool IsNameByte(unsigned char c) {
    return c > 0x20 && c < 0x7F && c != '+' && c != '#' && c != '/';
}

// A client id or a ref: one topic level of at most maximum bytes, no wildcard.
Result<> CheckTopicLevelName(const std::string& what, const std::string& text,
                             std::size_t maximum) {
    if (text.empty()) {
        return Failure{"must not be empty"};
    }
    if (text.size() > maximum) {
        return Failure{"is " + std::to_string(text.size()) + " bytes long; at most " +
                       std::to_string(maximum)};
    }
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!IsNameByte(c)) {
            return Failure{
                "may hold only visible ASCII characters other than '+', '#' and '/' (a " + what +
                " must not add topic levels or wildcards)"};
        }
    }
    return {};
}

bool ParsePort(const std::string& text, int& port) {
    // Five digits are enough for 65535 and keep atoi from overflowing. Leading zeros pass, so
    // 00080 gives 80, while 99999 is parsed and then fails the range. As port is written even
    // then, it counts only when the result is true.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    port = std::atoi(text.c_str());
    return port >= 1 && port <= 65535;
}

}  // namespace

Result<BrokerAddress> ParseBrokerUrl(const std::string& url) {
    BrokerAddress out;
    const auto fail = [](const std::string& what) { return Failure{what}; };
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        out.tls = true;
        out.port = kMqttsPort;
    } else {
        return fail("expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    }
    // Only one slash is forgiven: with two, the second is still there for the check below to
    // reject.
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    for (const char ch : rest) {
        if (IsControl(static_cast<unsigned char>(ch)) || ch == ' ') {
            return fail("the broker's address holds a space or a control character");
        }
    }
    // Tested before the other separators, so that credentials in the URL get the message that says
    // where they belong.
    if (rest.find('@') != std::string::npos) {
        return fail("no user name or password in the URL: give username and password_file");
    }
    if (rest.find_first_of("/?#") != std::string::npos) {
        return fail("expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT], nothing after the port");
    }
    std::string port;
    // The brackets keep the colons of an IPv6 address apart from the one before the port. Without
    // them the first colon splits: fe80::1 would give host fe80 and port text :1, which ParsePort
    // refuses.
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) {
            return fail("an IPv6 address without its closing ']'");
        }
        out.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                return fail("expected ':PORT' after the IPv6 address");
            }
            port = after.substr(1);
            if (port.empty()) {
                return fail("port: expected a number from 1 to 65535");
            }
        }
    } else {
        const std::size_t colon = rest.find(':');
        out.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) {
                return fail("port: expected a number from 1 to 65535");
            }
        }
    }
    if (out.host.empty()) {
        return fail("no host in the URL");
    }
    // Without a port in the URL, out.port keeps the default that goes with the scheme.
    if (!port.empty() && !ParsePort(port, out.port)) {
        return fail("port: expected a number from 1 to 65535, not \"" + port + "\"");
    }
    return out;
}

Result<> CheckTopicPrefix(const std::string& prefix) {
    if (prefix.empty()) {
        return Failure{"must not be empty"};
    }
    if (prefix.size() > kMaxTopicPrefixBytes) {
        return Failure{"is " + std::to_string(prefix.size()) + " bytes long; at most " +
                       std::to_string(kMaxTopicPrefixBytes)};
    }
    if (prefix[0] == '$') {
        return Failure{"must not begin with '$' (the broker's own topics)"};
    }
    // Together with the next check this rules out empty topic levels: at the start, at the end and
    // in between.
    if (prefix.front() == '/' || prefix.back() == '/') {
        return Failure{"must not begin or end with '/'"};
    }
    if (prefix.find("//") != std::string::npos) {
        return Failure{"must not hold an empty level ('//')"};
    }
    for (const char ch : prefix) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '/' && !IsNameByte(c)) {
            return Failure{
                "may hold only visible ASCII characters other than the wildcards '+' and "
                "'#'"};
        }
    }
    return {};
}

Result<> CheckClientId(const std::string& clientId) {
    return CheckTopicLevelName("client id", clientId, kMaxClientIdBytes);
}

Result<> CheckRef(const std::string& ref) {
    return CheckTopicLevelName("ref", ref, kMaxRefBytes);
}

// Host plant 1 and file /etc/line.a.conf give plant_1-line.a: the directory and the last extension
// go, and the space becomes an underscore.
std::string DefaultClientId(const std::string& hostName, const std::string& configFile) {
    std::string runner = configFile;
    const std::size_t slash = runner.find_last_of('/');
    if (slash != std::string::npos) {
        runner = runner.substr(slash + 1);
    }
    const std::size_t dot = runner.find_last_of('.');
    // A leading dot is not taken for an extension, so a file named .conf keeps its whole name.
    if (dot != std::string::npos && dot > 0) {
        runner = runner.substr(0, dot);
    }
    std::string id = (hostName.empty() ? std::string("qvrhost") : hostName) + "-" +
                     (runner.empty() ? std::string("qvrhost") : runner);
    for (char& ch : id) {
        if (!IsNameByte(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    // Cut after the replacement, when each character is a single ASCII byte, so the cut cannot
    // split one.
    if (id.size() > kMaxClientIdBytes) {
        id.resize(kMaxClientIdBytes);
    }
    return id;
}

// A valid client id holds no slash, so the prefix has exactly two levels.
std::string DefaultTopicPrefix(const std::string& clientId) {
    return "qvr/" + clientId;
}

}  // namespace qvr::runner
