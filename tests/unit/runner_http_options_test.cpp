// What the endpoint takes from [http] before it starts: the password from its file, the TLS
// files, the runner's line about where it listens; and a build without the endpoint refusing
// [http] with the reason.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "config/RunnerConfig.h"
#include "http/SiteOptions.h"
#include "http/SiteServer.h"
#include "tests/support/LoadedConfig.h"
#include "tests/support/ScratchDir.h"

using namespace qvr::runner;
using namespace qvr::runner::http;

namespace {

// Takes [http] settings through the path a start would: each test writes a small configuration
// file, loads it into a RunnerConfig and hands that to PrepareSiteOptions, which returns options
// or an error text, or to DescribeSite, which returns the line about where the runner listens. The
// password and TLS files lie in the same scratch directory as the configuration and are named
// relative to it. A file a test relies on must be written before PrepareSiteOptions runs, while
// loading alone succeeds without it.
class SiteOptionsTest : public ::testing::Test {
protected:
    SiteOptionsTest() : m_dir("runner_http_options") {}

    RunnerConfig Load(const std::string& http) {
        const std::string path = m_dir.Path("qvrhost.toml");
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // the loader opens the file. A second call in the same test replaces the earlier
        // configuration.
        std::ofstream(path, std::ios::binary) << "[http]\n" << http;
        RunnerConfig config;
        std::string error;
        // A function that returns a value cannot use ASSERT, so a failed load is reported and the
        // test goes on with the config as it stands.
        EXPECT_TRUE(LoadConfigInto(path, config, error)) << error;
        return config;
    }
    void Write(const std::string& name, const std::string& content) {
        std::ofstream(m_dir.Path(name), std::ios::binary) << content;
    }

    ScratchDir m_dir;
};

TEST_F(SiteOptionsTest, ThePasswordIsTheFirstLineOfItsFileBesideTheConfiguration) {
    // The line ends in CR LF, so the carriage return must be dropped along with the newline or it
    // would become part of the password.
    Write("pw", "s3cret\r\nnot this\n");
    const Result<SiteServerOptions> prepared =
        PrepareSiteOptions(Load("listen = \"9464\"\npassword_file = \"pw\"\n"));
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    const SiteServerOptions& options = prepared.value();
    EXPECT_EQ(options.password, "s3cret");
    EXPECT_EQ(options.username, "qvr");
    // A listen value with only a port binds to loopback, and the user name has a default as well.
    EXPECT_EQ(options.host, "127.0.0.1");
    EXPECT_EQ(options.port, 9464);

    // An empty first line is an error. The text on the second line is not taken in its place.
    Write("empty", "\nsecond line\n");
    const Result<SiteServerOptions> empty =
        PrepareSiteOptions(Load("listen = \"9464\"\npassword_file = \"empty\"\n"));
    EXPECT_FALSE(empty.ok());
    std::string error = empty.error();
    EXPECT_NE(error.find(":1: http.password_file: "), std::string::npos) << error;
    EXPECT_NE(error.find("holds no password on its first line"), std::string::npos) << error;

    const Result<SiteServerOptions> absent =
        PrepareSiteOptions(Load("listen = \"9464\"\npassword_file = \"absent\"\n"));
    EXPECT_FALSE(absent.ok());
    error = absent.error();
    EXPECT_NE(error.find("http.password_file: "), std::string::npos) << error;
    EXPECT_EQ(error.find("s3cret"), std::string::npos);
}

TEST_F(SiteOptionsTest, TlsFilesMustBeReadableBeforeAnythingStarts) {
    // One letter is no certificate, but key.pem is never written, so the error has to name
    // key_file.
    Write("cert.pem", "x");
    const Result<SiteServerOptions> prepared = PrepareSiteOptions(
        Load("listen = \"9464\"\ncert_file = \"cert.pem\"\nkey_file = \"key.pem\"\n"));
    EXPECT_FALSE(prepared.ok());
    const std::string& error = prepared.error();
    EXPECT_NE(error.find("http.key_file: "), std::string::npos) << error;
}

TEST_F(SiteOptionsTest, TheRunnersLineSaysWhereItListensAndWarnsBeyondLoopback) {
    const struct {
        std::string http;
        int port;
        std::string line;
    } cases[] = {
        {"listen = \"127.0.0.1:9464\"\n", 9464,
         "http: http://127.0.0.1:9464/ (metrics, healthz, status page)"},
        {"listen = \"[::1]:9464\"\npassword_file = \"pw\"\n", 9464,
         "http: http://[::1]:9464/ (metrics, healthz, status page, password required)"},
        {"listen = \"127.0.0.1:0\"\n", 40123,
         "http: http://127.0.0.1:40123/ (metrics, healthz, status page)"},
        {"listen = \"0.0.0.0:9464\"\n", 9464,
         "http: http://0.0.0.0:9464/ (metrics, healthz, status page); listening beyond this "
         "machine on 0.0.0.0, without TLS: anyone on the network can read it"},
        {"listen = \"0.0.0.0:9464\"\ncert_file = \"c\"\nkey_file = \"k\"\n", 9464,
         "http: https://0.0.0.0:9464/ (metrics, healthz, status page); listening beyond this "
         "machine on 0.0.0.0"},
    };
    for (const auto& c : cases) {
        // The port is passed separately because port 0 lets the system choose one: the third case
        // is configured with 0 and must print 40123. The password, certificate and key files named
        // in the cases do not exist here, so the line comes from the settings alone.
        EXPECT_EQ(DescribeSite(Load(c.http).http, c.port), c.line) << c.http;
    }
}

}  // namespace
