/*
 * Resolves the [http] settings into the options the server starts with, and words the line that
 * tells where it listens. PrepareSiteOptions reads the files named there, so that an unreadable
 * one is reported with its key before any server exists.
 */
#include "http/SiteOptions.h"

#include "config/ConfigFile.h"
#include "core/TextCodec.h"

namespace qvr::runner::http {

namespace {

std::string Where(const RunnerConfig& config, const char* key) {
    return EscapeControlBytes(config.file) + ":" + std::to_string(config.http.line) + ": http." +
           key + ": ";
}

}  // namespace

Result<SiteServerOptions> PrepareSiteOptions(const RunnerConfig& config) {
    const HttpSection& http = config.http;
    SiteServerOptions options;
    options.host = http.host;
    options.port = http.port;
    options.username = http.username;
    if (!http.certFile.empty()) {
        options.certFile = PathBesideConfig(config, http.certFile);
        options.keyFile = PathBesideConfig(config, http.keyFile);
    }
    // The contents are thrown away: reading them only proves that the files can be opened. Without
    // TLS both paths are empty and are skipped.
    for (const auto& [key, path] :
         {std::pair<const char*, const std::string&>{"cert_file", options.certFile},
          {"key_file", options.keyFile}}) {
        if (path.empty()) {
            continue;
        }
        if (const Result<std::string> read = ReadConfigFile(path); !read) {
            return Failure{Where(config, key) + read.error()};
        }
    }
    if (http.passwordFile.empty()) {
        return options;
    }
    const std::string path = PathBesideConfig(config, http.passwordFile);
    const Result<std::string> read = ReadConfigFile(path);
    if (!read) {
        return Failure{Where(config, "password_file") + read.error()};
    }
    // The password is the file's first line, as for the broker's.
    options.password = read.value().substr(0, read.value().find_first_of("\r\n"));
    // Without a line break the whole file is the password, and "abc\r\n" gives "abc". An empty one
    // must fail here, because SiteServer::Start takes an empty password to mean no authentication.
    if (options.password.empty()) {
        return Failure{Where(config, "password_file") + EscapeControlBytes(path) +
                       ": holds no password on its first line"};
    }
    return options;
}

// The port is passed in because a configured 0 leaves the choice to the system, and the real
// number is known only once bound.
std::string DescribeSite(const HttpSection& http, int port) {
    const bool tls = !http.certFile.empty();
    // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port
    // 8080 becomes "[::1]:8080".
    const std::string host =
        http.host.find(':') != std::string::npos ? "[" + http.host + "]" : http.host;
    std::string line = std::string("http: ") + (tls ? "https://" : "http://") + host + ":" +
                       std::to_string(port) + "/ (metrics, healthz, status page" +
                       (http.passwordFile.empty() ? "" : ", password required") + ")";
    if (http.beyondLoopback) {
        line += "; listening beyond this machine on " + host +
                (tls ? "" : ", without TLS: anyone on the network can read it");
    }
    return line;
}

}  // namespace qvr::runner::http
