#include "http/SiteOptions.h"

#include "core/TextCodec.h"

namespace qvr::runner::http {

namespace {

std::string Where(const RunnerConfig& config, const char* key) {
    return EscapeControlBytes(config.file) + ":" + std::to_string(config.http.line) + ": http." +
           key + ": ";
}

}  // namespace

bool PrepareSiteOptions(const RunnerConfig& config, SiteServerOptions& options,
                        std::string& error) {
    const HttpSection& http = config.http;
    options = SiteServerOptions{};
    options.host = http.host;
    options.port = http.port;
    options.username = http.username;
    if (!http.certFile.empty()) {
        options.certFile = PathBesideConfig(config, http.certFile);
        options.keyFile = PathBesideConfig(config, http.keyFile);
    }
    std::string content, why;
    for (const auto& [key, path] :
         {std::pair<const char*, const std::string&>{"cert_file", options.certFile},
          {"key_file", options.keyFile}}) {
        if (!path.empty() && !ReadConfigFile(path, content, why)) {
            error = Where(config, key) + why;
            return false;
        }
    }
    if (http.passwordFile.empty()) {
        return true;
    }
    const std::string path = PathBesideConfig(config, http.passwordFile);
    if (!ReadConfigFile(path, content, why)) {
        error = Where(config, "password_file") + why;
        return false;
    }
    // The password is the file's first line, as for the broker's.
    options.password = content.substr(0, content.find_first_of("\r\n"));
    if (options.password.empty()) {
        error = Where(config, "password_file") + EscapeControlBytes(path) +
                ": holds no password on its first line";
        return false;
    }
    return true;
}

std::string DescribeSite(const HttpSection& http, int port) {
    const bool tls = !http.certFile.empty();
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
