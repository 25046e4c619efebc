// The Windows libraries built from Debian's source packages, used as the runner uses them:
// SQLite on a file in WAL mode, and a libmosquitto client speaking TLS, checked against a CA,
// to a broker on 127.0.0.1 from its own network thread. Run by windows_libraries_under_wine.py,
// which starts the broker and makes the certificates.
#include <mosquitto.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

Db open_db(const fs::path& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.u8string().c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Db owned(db);
    EXPECT_EQ(rc, SQLITE_OK) << (db ? sqlite3_errmsg(db) : "out of memory");
    return owned;
}

// The first column of the first row of a statement, as text; "<error: ...>" when it fails.
std::string first_text(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        return "<error: " + std::string(sqlite3_errmsg(db)) + ">";
    }
    std::string out = "<no row>";
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        out = text ? reinterpret_cast<const char*>(text) : "<null>";
    }
    sqlite3_finalize(stmt);
    return out;
}

class TempDir {
public:
    // A name outside the ANSI code page: file names reach SQLite as UTF-8. The temporary
    // directory is the Wine prefix's own.
    TempDir() : path_(fs::temp_directory_path() / fs::u8path(u8"qvr-\u8d26\u672c")) {
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(WindowsSqlite, IsTheBuildOfItsHeaderAndThreadSafe) {
    EXPECT_STREQ(sqlite3_libversion(), SQLITE_VERSION);
    EXPECT_EQ(sqlite3_threadsafe(), 1);
}

TEST(WindowsSqlite, AFileInWalModeKeepsARowAcrossConnectionsAndReopening) {
    TempDir dir;
    const fs::path file = dir.path() / "ledger.db";
    const std::string value = u8"caf\u00e9 \u65e5\u672c 'quoted'";
    {
        Db writer = open_db(file);
        ASSERT_TRUE(writer);
        ASSERT_EQ(first_text(writer.get(), "PRAGMA journal_mode=WAL"), "wal");
        ASSERT_EQ(sqlite3_exec(writer.get(), "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(writer.get());
        sqlite3_stmt* insert = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(writer.get(), "INSERT INTO t(id, v) VALUES (7, ?1)", -1,
                                     &insert, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(insert, 1, value.c_str(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(writer.get());
        sqlite3_finalize(insert);
        // The write went to the log beside the file, and a second connection reads it
        // through the shared index while the first is still open.
        EXPECT_TRUE(fs::exists(fs::u8path(file.u8string() + "-wal")));
        Db reader = open_db(file);
        ASSERT_TRUE(reader);
        EXPECT_EQ(first_text(reader.get(), "SELECT v FROM t WHERE id = 7"), value);
    }
    Db again = open_db(file);
    ASSERT_TRUE(again);
    EXPECT_EQ(first_text(again.get(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(first_text(again.get(), "SELECT v FROM t WHERE id = 7"), value);
    EXPECT_EQ(first_text(again.get(), "PRAGMA integrity_check"), "ok");
}

TEST(WindowsMosquitto, IsTheBuildOfItsHeader) {
    int major = 0;
    int minor = 0;
    int revision = 0;
    EXPECT_EQ(mosquitto_lib_version(&major, &minor, &revision), LIBMOSQUITTO_VERSION_NUMBER);
    EXPECT_EQ(major, LIBMOSQUITTO_MAJOR);
    EXPECT_EQ(minor, LIBMOSQUITTO_MINOR);
    EXPECT_EQ(revision, LIBMOSQUITTO_REVISION);
}

// What the callbacks saw, from the client's network thread.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    int connect_rc = -1;
    std::string payload;
    std::thread::id callback_thread;
    std::string topic;
};

class WindowsMosquittoTls : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mosquitto_lib_init(), MOSQ_ERR_SUCCESS);
        port_ = std::atoi(env("QVR_TEST_BROKER_PORT").c_str());
        ca_ = env("QVR_TEST_CA_FILE");
        other_ca_ = env("QVR_TEST_OTHER_CA_FILE");
        ASSERT_GT(port_, 0) << "QVR_TEST_BROKER_PORT not set";
        ASSERT_FALSE(ca_.empty()) << "QVR_TEST_CA_FILE not set";
        ASSERT_FALSE(other_ca_.empty()) << "QVR_TEST_OTHER_CA_FILE not set";
        seen_.topic = "qvr/windows-libraries";
        mosq_ = mosquitto_new(nullptr, true, &seen_);
        ASSERT_NE(mosq_, nullptr);
        mosquitto_connect_callback_set(mosq_, &on_connect);
        mosquitto_message_callback_set(mosq_, &on_message);
    }
    void TearDown() override {
        if (loop_started_) {
            // Also after a failed check: the network thread ends before the client goes.
            mosquitto_disconnect(mosq_);
            mosquitto_loop_stop(mosq_, true);
        }
        if (mosq_) {
            mosquitto_destroy(mosq_);
        }
        mosquitto_lib_cleanup();
    }

    static void on_connect(mosquitto* mosq, void* obj, int rc) {
        auto* seen = static_cast<Seen*>(obj);
        {
            std::lock_guard<std::mutex> lock(seen->mutex);
            seen->connect_rc = rc;
            seen->callback_thread = std::this_thread::get_id();
        }
        seen->changed.notify_all();
        if (rc == 0) {
            mosquitto_subscribe(mosq, nullptr, seen->topic.c_str(), 1);
        }
    }
    static void on_message(mosquitto*, void* obj, const mosquitto_message* msg) {
        auto* seen = static_cast<Seen*>(obj);
        {
            std::lock_guard<std::mutex> lock(seen->mutex);
            seen->payload.assign(static_cast<const char*>(msg->payload),
                                 static_cast<std::size_t>(msg->payloadlen));
        }
        seen->changed.notify_all();
    }

    int port_ = 0;
    std::string ca_;
    std::string other_ca_;
    Seen seen_;
    mosquitto* mosq_ = nullptr;
    bool loop_started_ = false;
};

TEST_F(WindowsMosquittoTls, AMessageGoesThereAndBackOverTlsFromTheClientsOwnThread) {
    EXPECT_EQ(mosquitto_tls_set(mosq_, "Z:\\no\\such\\ca.crt", nullptr, nullptr, nullptr, nullptr),
              MOSQ_ERR_INVAL);
    ASSERT_EQ(mosquitto_tls_set(mosq_, ca_.c_str(), nullptr, nullptr, nullptr, nullptr),
              MOSQ_ERR_SUCCESS);
    ASSERT_EQ(mosquitto_connect(mosq_, "127.0.0.1", port_, 30), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(mosquitto_loop_start(mosq_), MOSQ_ERR_SUCCESS);
    loop_started_ = true;
    {
        std::unique_lock<std::mutex> lock(seen_.mutex);
        ASSERT_TRUE(seen_.changed.wait_for(lock, std::chrono::seconds(30), [&] {
            return seen_.connect_rc >= 0;
        })) << "no CONNACK";
        EXPECT_EQ(seen_.connect_rc, 0) << mosquitto_connack_string(seen_.connect_rc);
        EXPECT_NE(seen_.callback_thread, std::this_thread::get_id());
    }
    // The subscription is sent from on_connect; publishing until the message comes back
    // needs no knowledge of when the broker took it.
    const std::string payload = "over TLS";
    bool back = false;
    for (int i = 0; i < 60 && !back; ++i) {
        ASSERT_EQ(mosquitto_publish(mosq_, nullptr, seen_.topic.c_str(),
                                    static_cast<int>(payload.size()), payload.data(), 1, false),
                  MOSQ_ERR_SUCCESS);
        std::unique_lock<std::mutex> lock(seen_.mutex);
        back = seen_.changed.wait_for(lock, std::chrono::milliseconds(500),
                                      [&] { return !seen_.payload.empty(); });
    }
    EXPECT_TRUE(back) << "the message did not come back";
    EXPECT_EQ(seen_.payload, payload);
    EXPECT_EQ(mosquitto_disconnect(mosq_), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(mosquitto_loop_stop(mosq_, false), MOSQ_ERR_SUCCESS);
    loop_started_ = false;
}

TEST_F(WindowsMosquittoTls, ABrokerCertificateOfAnotherCaIsRefused) {
    ASSERT_EQ(mosquitto_tls_set(mosq_, other_ca_.c_str(), nullptr, nullptr, nullptr, nullptr),
              MOSQ_ERR_SUCCESS);
    int rc = mosquitto_connect(mosq_, "127.0.0.1", port_, 30);
    // The handshake fails in the connect or in the first rounds of the loop; never is the
    // connection taken.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rc == MOSQ_ERR_SUCCESS && std::chrono::steady_clock::now() < deadline) {
        rc = mosquitto_loop(mosq_, 100, 1);
    }
    EXPECT_NE(rc, MOSQ_ERR_SUCCESS);
    std::lock_guard<std::mutex> lock(seen_.mutex);
    EXPECT_NE(seen_.connect_rc, 0);
}

}  // namespace
