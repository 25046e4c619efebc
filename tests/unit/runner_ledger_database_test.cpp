// The ledger's database against real SQLite files in a temporary directory: the state of
// each command across a close, a reopen and a killed process; recovery at start; the lock
// that keeps a second runner out; damaged and foreign files refused as they are; pruning;
// the read-only look; and writes that fail (disk full, I/O error) leaving nothing half
// recorded, with service back once the file can be written again.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ledger/GroupCommit.h"
#include "ledger/LedgerDatabase.h"
#include "tests/support/FailingVfs.h"
#include "tests/support/LedgerOpened.h"

using namespace qvr::runner;

namespace {

// ---- Fixture ----

class LedgerDatabaseTest : public ::testing::Test {
protected:
    // mkdtemp writes the final name over the XXXXXX, so the buffer has to be a writable array and
    // not a pointer to a literal. The ledger file itself is not made here: a test's first open
    // finds nothing at path and creates it.
    void SetUp() override {
        char dir[] = "/tmp/qvr-ledger-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        path = m_dir + "/ledger.db";
    }
    void TearDown() override {
        // The fault belongs to the process and not to one store, so a test that stopped at a
        // failed ASSERT between setting it and clearing it would hand it on to the next one. It is
        // cleared before anything else is done.
        FailWrites(0);
        const std::string rm = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(std::system(rm.c_str()), 0);
    }

    // The caller owns the store, and letting go of the pointer is what closes the ledger and gives
    // up its lock. That is why tests put a store in an inner block or call reset() before they
    // open the same path again. A refused open is recorded as a failure and gives null, so a test
    // that goes on to use the pointer may want an ASSERT_TRUE first.
    std::unique_ptr<LedgerDatabase> OpenStore(const char* vfs = nullptr) {
        std::string error;
        auto store = Opened(LedgerDatabase::Open(path, vfs), error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    // The pointer that Opened returns is a temporary and is destroyed within this statement, so a
    // file that is opened against expectation does not stay locked for the rest of the test.
    std::string OpenError(const std::string& file) {
        std::string error;
        EXPECT_FALSE(Opened(LedgerDatabase::Open(file), error));
        return error;
    }

    // The id is left unset, which makes Insert give out the next one and write it back into the
    // struct. The rtu also goes into ref, so Sample(7) has "ref-7" and rows can be told apart.
    // Protocol and kind are not set here either, yet the reopen test expects "LINK" and 6 for
    // them.
    static StoredCommand Sample(int rtu, int dueSecs = 100) {
        StoredCommand c;
        c.origin = "socket";
        c.ref = "ref-" + std::to_string(rtu);
        c.rtu = rtu;
        c.channel = "direct";
        c.param = 3;
        // "遥测" and a payload with a zero byte: both kept byte for byte.
        c.phone = "55";
        // These bytes are not valid UTF-8: after D2 A3, the byte B2 cannot begin a character. A
        // store that checked or converted its text would fail the comparison in the reopen test.
        c.desc = "\xD2\xA3\xB2\xE2";
        c.payload = {0x01, 0x00, 0xFF, 0x7E};
        c.exclusive = true;
        c.attemptsAllowed = 5;
        c.acceptedAt = DateTime::FromSeconds(50);
        c.dueAt = DateTime::FromSeconds(dueSecs);
        return c;
    }

    // EXPECT is used because ASSERT returns without a value and so does not compile in a function
    // that returns one. The id comes from the local copy that Insert filled in, so it means
    // something only when the insert succeeded.
    std::int64_t InsertSample(LedgerDatabase& store, int rtu, int dueSecs = 100) {
        StoredCommand c = Sample(rtu, dueSecs);
        EXPECT_TRUE(store.Insert(c).done());
        return c.id;
    }

    // A file that cannot be opened reads as an empty string, with no failure recorded. Callers
    // lean on this: a path in a directory that does not exist compares equal before and after a
    // refusal, and a log that is not there counts as zero bytes.
    std::string ReadFile(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The stream is a temporary, so it is flushed and closed by the end of the statement and the
    // next line sees the whole file. Old contents are cut away first, so writing half of a log
    // back really does shorten it.
    void WriteFile(const std::string& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary) << bytes;
    }

    // Every file of the directory with its size and a hash of its bytes: what a look at the
    // ledger must leave as it found it.
    std::map<std::string, std::pair<std::size_t, std::size_t>> Snapshot() {
        std::map<std::string, std::pair<std::size_t, std::size_t>> files;
        DIR* d = opendir(m_dir.c_str());
        // With no directory handle the condition is null at once, so the loop is skipped and the
        // map stays empty.
        while (const dirent* e = d ? readdir(d) : nullptr) {
            const std::string name = e->d_name;
            struct stat st {};
            // lstat does not follow links, so links, directories and fifos are left out and only
            // regular files are compared; reading a fifo here would block. A file that was newly
            // made shows up as an extra key, one that was removed as a missing key. Times and
            // permissions are not part of the comparison.
            if (lstat((m_dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                const std::string bytes = ReadFile(m_dir + "/" + name);
                files[name] = {bytes.size(), std::hash<std::string>()(bytes)};
            }
        }
        if (d) {
            closedir(d);
        }
        return files;
    }

    // A runner that takes commands 1 to n (each also sent and settled when settle) and is
    // killed: what it wrote last is in the log only.
    void WriteAndKill(int n, bool settle = false) {
        // The fork comes before the open because an SQLite connection must not be carried across a
        // fork. The parent must hold no store on the same path at this point, or the child's open
        // would be refused by the lock.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::string error;
            auto store = Opened(LedgerDatabase::Open(path), error);
            for (int i = 1; store && i <= n; ++i) {
                StoredCommand c = Sample(i);
                if (!store->Insert(c).done() ||
                    (settle &&
                     !store->Settle(c.id, "answered", DateTime::FromSeconds(1000), 1, 0).done())) {
                    // _exit skips the destructors and buffered output that the child copied from
                    // the test process. Any such exit fails the WIFSIGNALED check in the parent,
                    // and the printed status tells the step: _exit(4) appears as 1024, which is 4
                    // times 256.
                    _exit(4);
                }
            }
            // SIGKILL cannot be caught, so the store's destructor does not run: nothing is closed
            // and the log is not merged into the file. The _exit after it is reached only if raise
            // itself fails.
            raise(SIGKILL);
            _exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A failed ASSERT leaves this helper but not the test that called it. The test is marked
        // as failed and carries on with whatever the child left.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    // What the start and --check say of a file both refuse; the two must be the same words.
    std::string RefusedAlike(const std::string& file) {
        std::string error, check;
        // Starts as true so that the expectation below holds only if Open itself clears it. The
        // full-disk test starts its flag at false for the same reason, the other way round.
        bool retryable = true;
        EXPECT_FALSE(Opened(LedgerDatabase::Open(file, nullptr, &retryable), error)) << file;
        EXPECT_FALSE(retryable) << error;
        EXPECT_FALSE(Described(file, check)) << check;
        EXPECT_EQ(check, error);
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        return error;
    }

    // Kept apart from path because some tests point path elsewhere, at a link or into a mounted
    // file system, while TearDown still has to remove this directory.
    std::string m_dir;
    std::string path;
};

// Tests rely on kT1 being earlier than kT2: the pruning cut-off of 1500 lies between them, and the
// oldest of two settled commands is the one at kT1. Both are later than the 50 and 100 seconds
// that Sample uses for accepting and due time.
const DateTime kT1 = DateTime::FromSeconds(1000);
const DateTime kT2 = DateTime::FromSeconds(2000);

// ---- Recording and reading back ----

TEST_F(LedgerDatabaseTest, KeepsEveryFieldAcrossAReopen) {
    StoredCommand in = Sample(7, 123);
    {
        auto store = OpenStore();
        ASSERT_TRUE(store->Insert(in).done());
        EXPECT_EQ(in.id, 1);
    }
    auto store = OpenStore();
    const auto out = store->Find(in.id);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->origin, "socket");
    EXPECT_EQ(out->ref, "ref-7");
    EXPECT_EQ(out->rtu, 7);
    EXPECT_EQ(out->channel, "direct");
    EXPECT_EQ(out->protocol, "LINK");
    EXPECT_EQ(out->kind, 6);
    EXPECT_EQ(out->param, 3);
    EXPECT_EQ(out->phone, "55");
    EXPECT_TRUE(out->exclusive);
    EXPECT_EQ(out->payload, (ByteBuffer{0x01, 0x00, 0xFF, 0x7E}));
    EXPECT_EQ(out->desc, "\xD2\xA3\xB2\xE2");
    EXPECT_EQ(out->attemptsAllowed, 5);
    EXPECT_EQ(out->state, StoredState::Pending);
    EXPECT_EQ(out->acceptedAt, DateTime::FromSeconds(50));
    EXPECT_EQ(out->dueAt, DateTime::FromSeconds(123));
    EXPECT_EQ(out->attempts, 0);
    EXPECT_EQ(out->outcome, "");
    EXPECT_FALSE(out->delivered);
    // An id that was not given out yields an empty result and not an error.
    EXPECT_FALSE(store->Find(in.id + 1));
}

TEST_F(LedgerDatabaseTest, TextsThatLookLikeSqlAreStoredAsData) {
    auto store = OpenStore();
    StoredCommand c = Sample(7);
    // The quote would end a literal if the text were pasted into a statement, and the rest would
    // drop the table. Summarize below still counting one command shows that the table survived and
    // that nothing was added to it.
    c.ref = "x'); DROP TABLE command; --";
    c.channel = "a\"b";
    ASSERT_TRUE(store->Insert(c).done());
    EXPECT_EQ(store->Find(c.id)->ref, c.ref);
    EXPECT_EQ(store->Find(c.id)->channel, c.channel);
    EXPECT_EQ(store->Summarize().commands, 1);
}

// Each transition as a row: the state before, the change, whether it applies, and what the
// command holds after it (read back from a reopened file).
TEST_F(LedgerDatabaseTest, TransitionsApplyOnlyToUnsettledCommands) {
    enum Change { ToSending, ToSent, BackToPending, Settle, Deliver };
    // The changes in before must all apply; then change is tried once, and applies says whether it
    // should take effect. The remaining fields are what the reopened file must hold, so for a
    // change that does not apply they describe the command as it was before the attempt.
    struct Case {
        const char* name;
        std::vector<Change> before;
        Change change;
        bool applies;
        StoredState state;
        int attempts;
        std::string outcome;
        bool delivered;
    };
    const Case cases[] = {
        {"pending to sending", {}, ToSending, true, StoredState::Sending, 0, "", false},
        {"sending to sent", {ToSending}, ToSent, true, StoredState::Sent, 1, "", false},
        {"failed write back to pending",
         {ToSending},
         BackToPending,
         true,
         StoredState::Pending,
         1,
         "",
         false},
        {"sent settled",
         {ToSending, ToSent},
         Settle,
         true,
         StoredState::Settled,
         1,
         "answered",
         false},
        {"pending settled", {}, Settle, true, StoredState::Settled, 0, "answered", false},
        {"settled twice", {Settle}, Settle, false, StoredState::Settled, 0, "answered", false},
        {"settled then sent", {Settle}, ToSent, false, StoredState::Settled, 0, "answered", false},
        {"delivered after settling",
         {Settle},
         Deliver,
         true,
         StoredState::Settled,
         0,
         "answered",
         true},
        {"delivered twice",
         {Settle, Deliver},
         Deliver,
         false,
         StoredState::Settled,
         0,
         "answered",
         true},
        {"delivered before settling", {ToSent}, Deliver, false, StoredState::Sent, 1, "", false},
    };
    // Each case gets a command of its own in one shared file, so no case sees another's changes
    // and a single close and reopen serves them all.
    int rtu = 0;
    std::vector<std::pair<const Case*, std::int64_t>> ids;
    {
        auto store = OpenStore();
        for (const Case& c : cases) {
            const std::int64_t id = InsertSample(*store, ++rtu);
            const auto apply = [&](Change ch, bool settledFirst) {
                switch (ch) {
                    case ToSending:
                        return store->Progress(id, StoredState::Sending, 0, 0);
                    case ToSent:
                        return store->Progress(id, StoredState::Sent, 1, 0, kT1);
                    case BackToPending:
                        return store->Progress(id, StoredState::Pending, 1, 1);
                    // The attempts are read back first so that settling keeps them: 1 for "sent
                    // settled", 0 for "pending settled". A second settling deliberately passes
                    // other values, "unanswered" and 9, so that an overwrite would show both in
                    // the outcome and in the attempts.
                    case Settle:
                        // A second outcome must not replace the first one.
                        return store->Settle(id, settledFirst ? "unanswered" : "answered", kT2,
                                             settledFirst ? 9 : (store->Find(id)->attempts), 0);
                    case Deliver:
                        return store->MarkDelivered(id);
                }
                // Reached only for a value outside the enum; without it the lambda would have a
                // path that returns nothing.
                return StoreResult{};
            };
            bool settled = false;
            for (Change ch : c.before) {
                // The flag is false here because no case settles twice in its preparation, so a
                // Settle in this list is the first one and records "answered".
                ASSERT_TRUE(apply(ch, false).done()) << c.name;
                settled = settled || ch == Settle;
            }
            const StoreResult r = apply(c.change, settled);
            // ok() and done() answer different questions. ok() says the store met no error; done()
            // says the command was really changed. Settling twice is ok but not done, since a
            // change that comes too late is an ordinary event and not a fault.
            EXPECT_TRUE(r.ok()) << c.name << ": " << r.error;
            EXPECT_EQ(r.done(), c.applies) << c.name;
            ids.push_back({&c, id});
        }
    }
    auto store = OpenStore();
    for (const auto& [c, id] : ids) {
        const auto got = store->Find(id);
        ASSERT_TRUE(got) << c->name;
        EXPECT_EQ(got->state, c->state) << c->name;
        EXPECT_EQ(got->attempts, c->attempts) << c->name;
        EXPECT_EQ(got->outcome, c->outcome) << c->name;
        EXPECT_EQ(got->delivered, c->delivered) << c->name;
    }
}

TEST_F(LedgerDatabaseTest, ProgressKeepsTheLastWriteTimeUnlessGivenOne) {
    auto store = OpenStore();
    const std::int64_t id = InsertSample(*store, 7);
    ASSERT_TRUE(store->Progress(id, StoredState::Sent, 1, 0, kT1).done());
    // No time is passed here, and the expectations below show that the earlier kT1 stays while the
    // failures go from 0 to 1.
    ASSERT_TRUE(store->Progress(id, StoredState::Pending, 1, 1).done());
    EXPECT_EQ(store->Find(id)->sentAt, kT1);
    EXPECT_EQ(store->Find(id)->failures, 1);
    // Settled is not a state that Progress takes. The result is an error (ok() is false) and not
    // just a change that did not apply, because settling goes through Settle, which also needs an
    // outcome and a time.
    EXPECT_FALSE(store->Progress(id, StoredState::Settled, 1, 1).ok());
}

// ---- Start-up recovery ----

TEST_F(LedgerDatabaseTest, RecoveryInterruptsWrittenCommandsAndReturnsThePendingOnes) {
    std::int64_t pending, retried, sending, sent, undelivered, delivered;
    {
        auto store = OpenStore();
        // Due at 300, later than the next command's 200, although inserted first. The expectations
        // below want this one first in r.pending, so the order they check is that of the ids and
        // not of the due times.
        pending = InsertSample(*store, 1, 300);
        retried = InsertSample(*store, 2, 200);
        ASSERT_TRUE(store->Progress(retried, StoredState::Pending, 2, 2).done());
        sending = InsertSample(*store, 3);
        ASSERT_TRUE(store->Progress(sending, StoredState::Sending, 1, 1).done());
        sent = InsertSample(*store, 4);
        ASSERT_TRUE(store->Progress(sent, StoredState::Sent, 2, 1, kT1).done());
        undelivered = InsertSample(*store, 5);
        ASSERT_TRUE(store->Settle(undelivered, "answered", kT1, 1, 0).done());
        delivered = InsertSample(*store, 6);
        ASSERT_TRUE(store->Settle(delivered, "unanswered", kT1, 1, 0).done());
        ASSERT_TRUE(store->MarkDelivered(delivered).done());
    }
    auto store = OpenStore();
    StoreRecovery r;
    // Recover does two things at once: it settles the commands that were in Sending or Sent with
    // the time given, and it fills r with what the runner has to take up again. The checks below
    // therefore look both at r and at the rows read back.
    ASSERT_TRUE(store->Recover(kT2, r).ok());

    ASSERT_EQ(r.pending.size(), 2u);
    EXPECT_EQ(r.pending[0].id, pending);
    EXPECT_EQ(r.pending[0].dueAt, DateTime::FromSeconds(300));
    EXPECT_EQ(r.pending[1].id, retried);
    EXPECT_EQ(r.pending[1].attempts, 2);
    EXPECT_EQ(r.pending[1].failures, 2);

    ASSERT_EQ(r.interrupted.size(), 2u);
    EXPECT_EQ(r.interrupted[0].id, sending);
    EXPECT_EQ(r.interrupted[0].attempts, 1);
    EXPECT_EQ(r.interrupted[1].id, sent);
    EXPECT_EQ(r.interrupted[1].attempts, 2);
    for (const StoredCommand& c : r.interrupted) {
        EXPECT_EQ(c.outcome, kOutcomeInterrupted);
        const auto stored = store->Find(c.id);
        EXPECT_EQ(stored->state, StoredState::Settled);
        EXPECT_EQ(stored->outcome, kOutcomeInterrupted);
        EXPECT_EQ(stored->settledAt, kT2);
        EXPECT_EQ(stored->attempts, c.attempts);
    }

    // The interrupted ones are outcomes the broker has not had either.
    std::set<std::int64_t> ids;
    for (const StoredCommand& c : r.undelivered) {
        ids.insert(c.id);
    }
    // Three of the six: the two just interrupted and the one settled but not delivered. The
    // delivered command is left out, and so are the two pending ones, which have no outcome yet. A
    // set is compared because the order is not part of what is promised here.
    EXPECT_EQ(ids, (std::set<std::int64_t>{sending, sent, undelivered}));

    // A second start finds nothing more to interrupt.
    StoreRecovery again;
    // A different time is passed so that settling the same commands again would be noticed:
    // settledAt must still be kT2 and not 3000.
    ASSERT_TRUE(store->Recover(DateTime::FromSeconds(3000), again).ok());
    EXPECT_TRUE(again.interrupted.empty());
    EXPECT_EQ(again.pending.size(), 2u);
    EXPECT_EQ(store->Find(sent)->settledAt, kT2);
}

// The runner killed outright: no close, the write-ahead log not checkpointed, the lock
// left to the kernel. What was committed is all there, and the file is sound.
TEST_F(LedgerDatabaseTest, AKilledProcessLeavesEveryCommittedChange) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        auto store = Opened(LedgerDatabase::Open(path), error);
        if (!store) {
            _exit(3);
        }
        for (int rtu = 1; rtu <= 50; ++rtu) {
            StoredCommand c = Sample(rtu);
            if (!store->Insert(c).done()) {
                _exit(4);
            }
            // Half of the commands go on to Sent: the even numbers of 1 to 50 make 25, and the odd
            // ones stay pending. Recovery in the parent must report exactly these two groups of
            // 25. The exit codes 3 to 6 tell which step of the child went wrong.
            if (rtu % 2 == 0 && !store->Progress(c.id, StoredState::Sent, 1, 0, kT1).done()) {
                _exit(5);
            }
        }
        raise(SIGKILL);
        _exit(6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    auto store = OpenStore();  // the lock died with the process
    StoreRecovery r;
    ASSERT_TRUE(store->Recover(kT2, r).ok());
    EXPECT_EQ(r.pending.size(), 25u);
    EXPECT_EQ(r.interrupted.size(), 25u);
    // The ledger is closed before plain SQLite opens the same file, so the integrity check looks
    // at what recovery and the close left behind, with no other connection beside it.
    store.reset();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok");
    sqlite3_finalize(s);
    sqlite3_close(db);
}

// ---- Whose file it is, and what is refused ----

TEST_F(LedgerDatabaseTest, ASecondOpenIsRefusedUntilTheFirstCloses) {
    // Both opens happen in this one process. A lock that belongs to the process as a whole, as the
    // classic fcntl record locks do, would let the second one through, so this test also fixes
    // what kind of lock will do.
    auto first = OpenStore();
    const std::string error = OpenError(path);
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find("in use by another qvrhost"), std::string::npos) << error;
    // The refused open changed nothing of the first one's.
    StoredCommand c = Sample(7);
    EXPECT_TRUE(first->Insert(c).done());
    first.reset();
    EXPECT_TRUE(OpenStore());
}

TEST_F(LedgerDatabaseTest, UnusableFilesAreRefusedAndLeftAsTheyAre) {
    // A file of another program, written through SQLite itself.
    const std::string foreign = m_dir + "/foreign.db";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // A ledger of a later schema.
    const std::string newer = m_dir + "/newer.db";
    {
        std::string error;
        // The store is a temporary and is closed again within this statement, so the version is
        // then changed by a lone SQLite connection.
        ASSERT_TRUE(Opened(LedgerDatabase::Open(newer), error)) << error;
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // A ledger with a damaged page: many rows, then garbage over the middle of the file.
    const std::string damaged = m_dir + "/damaged.db";
    {
        std::string error;
        auto store = Opened(LedgerDatabase::Open(damaged), error);
        ASSERT_TRUE(store) << error;
        // Enough rows to spread over more than four pages of 4 KiB. The store closes at the end of
        // the block, so the rows are in the main file by the time it is read and damaged.
        for (int i = 0; i < 400; ++i) {
            InsertSample(*store, i);
        }
    }
    std::string bytes = ReadFile(damaged);
    ASSERT_GT(bytes.size(), 16384u);
    // The range covers exactly the third page, bytes 8192 to 12287, and leaves the header on the
    // first page alone. The file is thus still recognised as a ledger and has to be refused for
    // its contents. The pattern is the low byte of i * 7: 0, 7, 14 and so on.
    for (std::size_t i = 8192; i < 12288; ++i) {
        bytes[i] = static_cast<char>(i * 7);
    }
    WriteFile(damaged, bytes);
    const std::string garbage = m_dir + "/garbage.db";
    WriteFile(garbage, std::string(4096, 'x'));

    const struct {
        std::string file;
        const char* reason;
    } cases[] = {
        {garbage, "file is not a database"},
        {foreign, "not a qvrhost ledger"},
        {newer, "schema 99"},
        {damaged, "damaged"},
        {m_dir + "/no/such/dir/ledger.db", "No such file or directory"},
    };
    for (const auto& c : cases) {
        // For the path without a directory both reads give an empty string, so the comparison
        // holds there too. For the other four files it shows that the refusal came before any
        // write. The read-only open must give the same reason, though it is only searched for and
        // not compared whole.
        const std::string before = ReadFile(c.file);
        const std::string error = OpenError(c.file);
        EXPECT_NE(error.find("ledger " + c.file + ": "), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(ReadFile(c.file), before) << c.file << " was changed";
        std::string roError;
        EXPECT_FALSE(Opened(LedgerDatabase::OpenReadOnly(c.file), roError)) << c.file;
        EXPECT_NE(roError.find(c.reason), std::string::npos) << roError;
    }
}

// ---- The write-ahead log is part of the ledger ----

TEST_F(LedgerDatabaseTest, ALogDeletedAfterAKillIsRefusedAndTheLedgerIsTakenOnceItIsBack) {
    WriteAndKill(40);
    const std::string wal = path + "-wal";
    const std::string saved = m_dir + "/saved-log";
    // Only the log is moved; the other files beside the ledger stay. The snapshot is taken after
    // the move, so it describes the state in which the refusal must change nothing.
    ASSERT_EQ(rename(wal.c_str(), saved.c_str()), 0);
    const auto before = Snapshot();
    const std::string error = RefusedAlike(path);
    EXPECT_NE(error.find("its write-ahead log " + wal + " is missing"), std::string::npos) << error;
    EXPECT_EQ(Snapshot(), before) << "a refused ledger was changed";

    ASSERT_EQ(rename(saved.c_str(), wal.c_str()), 0);
    auto store = OpenStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Summarize().commands, 40);
    EXPECT_EQ(store->NextId(), 41);
}

TEST_F(LedgerDatabaseTest, ALogCutShortIsRefusedRatherThanGivingItsIdsAgain) {
    // A young ledger: every command is in the log only.
    WriteAndKill(10);
    const std::string wal = path + "-wal";
    const std::string log = ReadFile(wal);
    ASSERT_GT(log.size(), 4096u);
    // To SQLite a shortened log is no error: it uses the frames up to the last valid commit and
    // drops the rest without a word. Opened like that, the ledger would hold fewer than ten
    // commands and give some ids a second time. The number 10 in the message must therefore come
    // from a record other than this file and its log.
    WriteFile(wal, log.substr(0, log.size() / 2));
    const auto before = Snapshot();
    const std::string error = RefusedAlike(path);
    EXPECT_NE(error.find("ids up to 10 were given, but the file holds ids up to "),
              std::string::npos)
        << error;
    EXPECT_EQ(Snapshot(), before);
    // The log deleted altogether, and the file then only its tables: refused, not new.
    ASSERT_EQ(unlink(wal.c_str()), 0);
    // The result is not checked, as the index may or may not be there after the refused open; what
    // matters is that it is gone now.
    unlink((path + "-shm").c_str());
    EXPECT_NE(RefusedAlike(path).find("is missing"), std::string::npos);
}

TEST_F(LedgerDatabaseTest, IdsGoOnAfterEveryOneGivenWhateverTheFileLost) {
    {
        auto store = OpenStore();
        InsertSample(*store, 1);
        InsertSample(*store, 2);
    }
    // The ledger moved away by its operator after a clean stop: a new one, its ids going on.
    ASSERT_EQ(unlink(path.c_str()), 0);
    std::string says;
    // The missing file is acceptable here because the ledger was closed properly before. Ids 1 and
    // 2 had been given, so the new ledger begins at 3, as the insert below confirms. The
    // description alone must not create the file.
    EXPECT_TRUE(Described(path, says));
    EXPECT_NE(says.find("its ids going on after 2"), std::string::npos) << says;
    {
        auto store = OpenStore();
        EXPECT_EQ(InsertSample(*store, 3), 3);
    }
    // A log beside a missing file belongs to a ledger that is gone: never taken for a new one.
    WriteAndKill(2);
    // This time the runner was killed, so its last writes may be in the log only. That is the
    // difference from the clean stop above: the same missing file is refused here, first because
    // of the log that was left, then, with log and index removed as well, because the ledger was
    // not closed.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_NE(RefusedAlike(path).find(path + "-wal is there, but the ledger file is missing"),
              std::string::npos);
    unlink((path + "-wal").c_str());
    unlink((path + "-shm").c_str());
    // No log, no file, and a runner that did not close it: what it held is gone.
    EXPECT_NE(RefusedAlike(path).find("did not close it: what it held is gone"), std::string::npos);
}

// Commands that arrive together are committed in one batch; a runner killed while the batch was
// being written told none of their ids, and the next start takes the ledger as it is.
TEST_F(LedgerDatabaseTest, AKillWhileABatchIsWrittenLeavesALedgerTheNextStartTakes) {
    // Done before the fork, so that the child inherits the registered VFS and can open the ledger
    // with it.
    InstallFailingVfs();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        auto store = Opened(LedgerDatabase::Open(path, kFailingVfs), error);
        StoredCommand one = Sample(1);
        StoredCommand two = Sample(2);
        if (!store || !store->Insert(one).done() || !store->Insert(two).done()) {
            _exit(4);
        }
        // The batch never reaches the file: the disk fails under it, and the power goes.
        FailWrites(SQLITE_IOERR_WRITE);
        std::vector<StoredCommand> batch = {Sample(3), Sample(4), Sample(5)};
        // A single ok() would mean that a caller was told its command was recorded although the
        // write failed, so the child leaves with code 5 in place of killing itself.
        for (const StoreResult& r : store->InsertAll(batch)) {
            if (r.ok()) {
                _exit(5);
            }
        }
        raise(SIGKILL);
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    auto store = OpenStore();
    ASSERT_TRUE(store);
    // The two commands inserted one by one are there, and the three of the batch are not. Since
    // their ids were not told to anybody, the next id is 3 again. The fault was set in the child's
    // own memory after the fork and has no effect on this process.
    EXPECT_EQ(store->Summarize().commands, 2);
    EXPECT_EQ(store->NextId(), 3);
}

// SQLite keeps the log beside the file a link names, and so does the ledger look for it there.
TEST_F(LedgerDatabaseTest, ALedgerReachedThroughALinkFindsItsLogBesideTheFile) {
    const std::string real = m_dir + "/real";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    {
        std::string error;
        // Opened and closed at once, just to have a real file for the link to name; a link whose
        // target is missing is refused, as another test shows.
        ASSERT_TRUE(Opened(LedgerDatabase::Open(real + "/ledger.db"), error)) << error;
    }
    const std::string link = m_dir + "/link.db";
    ASSERT_EQ(symlink((real + "/ledger.db").c_str(), link.c_str()), 0);
    // From here on WriteAndKill and OpenStore go through the link. The log must nevertheless
    // appear as real/ledger.db-wal, which the stat below confirms, and the three commands in it
    // must be found when reading through the link.
    path = link;
    WriteAndKill(3);
    struct stat st {};
    ASSERT_EQ(stat((real + "/ledger.db-wal").c_str(), &st), 0);
    std::string says;
    EXPECT_TRUE(Described(link, says)) << says;
    auto store = OpenStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Summarize().commands, 3);
}

TEST_F(LedgerDatabaseTest, AFileWithTwoNamesIsRefused) {
    {
        auto store = OpenStore();
        InsertSample(*store, 1);
    }
    const std::string other = m_dir + "/other.db";
    ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    // SQLite derives the log's name from the file name it opened, so a file with two hard links
    // could get two logs that know nothing of each other. A hard link has no original, so both
    // names are refused alike. Once the second is unlinked, the count is back to 1 and the ledger
    // opens.
    for (const std::string& name : {path, other}) {
        EXPECT_NE(RefusedAlike(name).find("has 2 names (hard links)"), std::string::npos);
    }
    ASSERT_EQ(unlink(other.c_str()), 0);
    EXPECT_TRUE(OpenStore());
}

// The checks run on a copy: a damaged page with a log not yet merged in leaves the file, its
// log and the log's index exactly as they were.
TEST_F(LedgerDatabaseTest, ADamagedPageWithAHotLogIsRefusedAndNothingOfItChanges) {
    {
        auto store = OpenStore();
        for (int i = 0; i < 400; ++i) {
            InsertSample(*store, i);
        }
    }
    // The 400 rows above were merged into the file by the clean close; these 5 stay in the log
    // because the runner is killed. Both halves are needed: a large file to damage and a log that
    // still counts.
    WriteAndKill(5);
    ASSERT_GT(ReadFile(path + "-wal").size(), 0u);
    // Garbage over pages in the middle, of which the log holds no newer copy.
    std::string bytes = ReadFile(path);
    ASSERT_GT(bytes.size(), 65536u);
    // Rounds half of the size down to a page boundary: 100000 bytes give 50000, then 12 whole
    // pages, then 49152. Because the file is larger than 65536 bytes, the eight pages overwritten
    // from there, 32768 bytes, end within the string.
    const std::size_t middle = bytes.size() / 2 / 4096 * 4096;
    for (std::size_t i = middle; i < middle + 8 * 4096; ++i) {
        bytes[i] = static_cast<char>(i * 7);
    }
    WriteFile(path, bytes);
    const auto before = Snapshot();
    // Makes sure that the log and its index are really in the snapshot; if one were missing
    // already, the comparison below would say nothing about it.
    ASSERT_EQ(before.count("ledger.db-wal"), 1u);
    ASSERT_EQ(before.count("ledger.db-shm"), 1u);
    const std::string error = RefusedAlike(path);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // message begins with this text. Other tests here use the same form.
    EXPECT_EQ(error.rfind("ledger " + path + ": damaged: ", 0), 0u) << error;
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(LedgerDatabaseTest, TheCheckOfAKilledRunnersLedgerWritesNothing) {
    WriteAndKill(10, true);
    const auto before = Snapshot();
    std::string says;
    EXPECT_TRUE(Described(path, says)) << says;
    EXPECT_EQ(says.rfind("ledger " + path + ": 10 command(s) (ids 1 to 10)", 0), 0u) << says;
    EXPECT_EQ(Snapshot(), before);
    // And with no index beside the log: none is made.
    ASSERT_EQ(unlink((path + "-shm").c_str()), 0);
    // Reading a database in write-ahead mode normally creates the -shm index when there is none.
    // Here it would show up as a new name in the second snapshot.
    const auto withoutIndex = Snapshot();
    EXPECT_TRUE(Described(path, says)) << says;
    EXPECT_EQ(Snapshot(), withoutIndex);
}

// ---- The path ----

TEST_F(LedgerDatabaseTest, APathThatIsNoLedgerFileIsRefusedAlikeByTheStartAndTheCheck) {
    const std::string fifo = m_dir + "/fifo.db";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = m_dir + "/dir.db";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string dangling = m_dir + "/dangling.db";
    ASSERT_EQ(symlink((m_dir + "/missing/ledger.db").c_str(), dangling.c_str()), 0);
    const std::string notDir = m_dir + "/plain";
    WriteFile(notDir, "x");
    const std::string empty = m_dir + "/empty.db";
    WriteFile(empty, "");
    // An empty file alone is accepted as a ledger still to be made. It is the index beside it that
    // speaks of an earlier ledger and turns this into a refusal.
    WriteFile(empty + "-shm", std::string(32768, '\0'));
    const std::string walDir = m_dir + "/waldir.db";
    // The ledger file itself is not created, so the path would pass as a new ledger if only the
    // file were looked at. What must be refused is the directory standing where the log would go.
    ASSERT_EQ(mkdir((walDir + "-wal").c_str(), 0700), 0);
    // An SQLite file without tables (a ledger whose log is gone would look so).
    const std::string tableless = m_dir + "/tableless.db";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(tableless.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA user_version = 0;", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    const struct {
        std::string file;
        std::string reason;
    } cases[] = {
        {fifo, "not a regular file"},
        {dir, "not a regular file"},
        {"/dev/null", "not a regular file"},
        {dangling, "a link to a file that cannot be reached: No such file or directory"},
        {m_dir + "/missing/ledger.db", "its directory " + m_dir + "/missing: No such file"},
        {notDir + "/ledger.db", "cannot open: Not a directory"},
        {walDir, walDir + "-wal: not a regular file"},
        {empty, empty + "-shm is there, but the ledger file is empty"},
        {tableless, "holds no ledger"},
    };
    for (const auto& c : cases) {
        const std::string error = RefusedAlike(c.file);
        EXPECT_EQ(error.rfind("ledger " + c.file + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    // These checks matter when the tests run as root, who could create files in /dev. Neither a
    // journal nor an id file may be left beside the device, and the directory named by the
    // dangling link must not be made on the way.
    struct stat st {};
    EXPECT_NE(stat("/dev/null-journal", &st), 0);
    EXPECT_NE(stat("/dev/null-ids", &st), 0);
    EXPECT_NE(lstat((m_dir + "/missing").c_str(), &st), 0) << "made the link's directory";
}

// What only another user meets: a directory it cannot write, a file it cannot read. Root
// passes both, so as root the cases run in a child that is nobody.
TEST_F(LedgerDatabaseTest, AnotherUsersFileAndAnUnwritableDirectoryAreRefusedAlike) {
    // mkdtemp makes the directory with mode 0700. Without this change the other user could not
    // even enter it, and both cases would fail for that reason and not for the one they are about.
    ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
    const std::string locked = m_dir + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    {
        auto store = OpenStore();
        InsertSample(*store, 1);
    }
    ASSERT_EQ(chmod(path.c_str(), 0400), 0);
    ASSERT_EQ(chmod((path + "-ids").c_str(), 0400), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {locked + "/ledger.db",
         "its directory " + locked + " cannot be written: Permission denied"},
        {path, "cannot open: Permission denied"},
    };
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to become another user";
    }
    for (const auto& [file, reason] : cases) {
        // Expectations that fail in the child would not reach the parent's test result, so the
        // child sends its findings through a pipe as text and the parent does the comparing.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            // The group has to be changed first: once the user id is given up, the process no
            // longer has the right to change its group.
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(3);
            }
            std::string error, check;
            const bool opened = Opened(LedgerDatabase::Open(file), error) != nullptr;
            const bool checked = Described(file, check);
            // Three lines: the verdict, the words of the start and the words of the check.
            // "passed" appears if either of the two accepted the file. The parent expects
            // "refused" followed by the same message twice.
            const std::string report =
                std::string(opened || checked ? "passed" : "refused") + "\n" + error + "\n" + check;
            const bool sent =
                write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
            _exit(sent ? 0 : 4);
        }
        // The parent must give up its own writing end; otherwise read would wait for ever after
        // the child has gone, as the pipe would still have a writer.
        close(fds[1]);
        std::string report;
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
            report.append(buf, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string error = "ledger " + file + ": " + reason;
        EXPECT_EQ(report, "refused\n" + error + "\n" + error);
    }
}

TEST_F(LedgerDatabaseTest, AReadOnlyMountIsRefusedAlike) {
    const std::string mnt = m_dir + "/ro";
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    // The user is tested first, so an ordinary user does not attempt the mount. Root can be
    // refused too, for instance in a container, and then the test is skipped as well and does not
    // fail.
    if (geteuid() != 0 || mount("tmpfs", mnt.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
        GTEST_SKIP() << "mounting a read-only tmpfs needs root";
    }
    // The destructor also runs when a failed ASSERT leaves the test early, and it runs before
    // TearDown, whose rm could not remove a directory that is still a mount point. MNT_DETACH
    // takes the mount out of the tree even while something in it is in use.
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{mnt};
    EXPECT_NE(RefusedAlike(mnt + "/ledger.db").find("cannot be written: Read-only file system"),
              std::string::npos);
}

// ---- Space ----

TEST_F(LedgerDatabaseTest, TheLogStaysSmallWhateverTheNumberOfCommands) {
    auto store = OpenStore();
    const std::string wal = path + "-wal";
    std::size_t largest = 0;
    for (int i = 0; i < 300; ++i) {
        const std::int64_t id = InsertSample(*store, i);
        ASSERT_TRUE(store->Progress(id, StoredState::Sending, 1, 0).done());
        ASSERT_TRUE(store->Progress(id, StoredState::Sent, 1, 0, kT1).done());
        ASSERT_TRUE(store->Settle(id, "answered", kT2, 1, 0).done());
        // Measured after all four commits of a command, so the growth that one command adds is
        // included. The limit checked below is 262144 + 65536 = 327680 bytes, far less than 300
        // commands would need if the log only grew.
        largest = std::max(largest, ReadFile(wal).size());
    }
    // A checkpoint every 64 pages of 4 KiB, and the log cut back to 256 KiB after it: one
    // command's changes over that at most.
    EXPECT_LE(largest, 256u * 1024 + 64u * 1024) << "the log grew to " << largest;
    store.reset();
    struct stat st {};
    EXPECT_NE(stat(wal.c_str(), &st), 0) << "a clean stop leaves no log";
}

// A disk that is full or fails at the start is a fault that may pass, not a refusal of the
// file: the runner exits so as to be started again, and nothing half made is left.
TEST_F(LedgerDatabaseTest, AStartOnAFullDiskIsRetryableAndLeavesNothingHalfMade) {
    InstallFailingVfs();
    for (const int fault : {SQLITE_FULL, SQLITE_IOERR_WRITE}) {
        FailWrites(fault);
        std::string error;
        // Starts as false, so the expectation below holds only if Open sets it.
        bool retryable = false;
        EXPECT_FALSE(Opened(LedgerDatabase::Open(path, kFailingVfs, &retryable), error));
        EXPECT_TRUE(retryable) << error;
        EXPECT_NE(error.find("ledger " + path + ": cannot create"), std::string::npos) << error;
        FailWrites(0);
        struct stat st {};
        // Both the final name and the .new name must be free after the failure. This also lets the
        // second fault of the loop start from an empty directory, just as the first one did.
        EXPECT_NE(stat(path.c_str(), &st), 0) << "a half-made ledger was left";
        EXPECT_NE(stat((path + ".new").c_str(), &st), 0);
    }
    // The same VFS with its fault cleared: the start that failed a moment ago now succeeds without
    // any repair in between.
    auto store = OpenStore(kFailingVfs);
    ASSERT_TRUE(store);
    StoredCommand c = Sample(1);
    EXPECT_TRUE(store->Insert(c).done());
}

// ---- Pruning ----

TEST_F(LedgerDatabaseTest, PruningRemovesOnlyOldSettledCommandsAndNeverReusesIds) {
    std::int64_t oldSettled, recentSettled, oldSent, pending;
    {
        auto store = OpenStore();
        oldSettled = InsertSample(*store, 1);
        ASSERT_TRUE(store->Settle(oldSettled, "answered", kT1, 1, 0).done());
        recentSettled = InsertSample(*store, 2);
        ASSERT_TRUE(store->Settle(recentSettled, "answered", kT2, 1, 0).done());
        oldSent = InsertSample(*store, 3);
        ASSERT_TRUE(store->Progress(oldSent, StoredState::Sent, 1, 0, kT1).done());
        // Due at 0, long before the cut-off, and still kept: age counts only for settled commands.
        // The sent command of kT1 is kept for the same reason.
        pending = InsertSample(*store, 4, 0);
        std::int64_t removed = -1;
        ASSERT_TRUE(store->Prune(DateTime::FromSeconds(1500), &removed).ok());
        EXPECT_EQ(removed, 1);
        EXPECT_FALSE(store->Find(oldSettled));
        EXPECT_TRUE(store->Find(recentSettled));
        EXPECT_TRUE(store->Find(oldSent));
        EXPECT_TRUE(store->Find(pending));
        // A second run with the same cut-off finds nothing and must write 0 over the 1 left in
        // removed.
        ASSERT_TRUE(store->Prune(DateTime::FromSeconds(1500), &removed).ok());
        EXPECT_EQ(removed, 0);
    }
    // Removing the newest settled command and reopening must not hand out its id again.
    auto store = OpenStore();
    ASSERT_TRUE(store->Settle(pending, "answered", kT2, 1, 0).done());
    // Removes ids 2 and 4, both settled at kT2, which leaves id 3 as the highest in the file.
    // Counting on from the highest row would give 4 again; the next id has to be 5.
    ASSERT_TRUE(store->Prune(DateTime::FromSeconds(5000)).ok());
    EXPECT_EQ(store->NextId(), pending + 1);
    EXPECT_GT(InsertSample(*store, 9), pending);
}

TEST_F(LedgerDatabaseTest, TheLedgersOwnIdsAreKeptAndAnIdInUseIsRefused) {
    auto store = OpenStore();
    std::vector<std::string> reports;
    store->SetOutageReport([&](const std::string& line) { reports.push_back(line); });
    EXPECT_EQ(store->NextId(), 1);
    StoredCommand c = Sample(7);
    // An id set by the caller is kept as it is and moves the next one past it: after 40 comes 41.
    // The refused second 40 must not move it further, so the last insert still gets 41.
    c.id = 40;
    ASSERT_TRUE(store->Insert(c).done());
    EXPECT_EQ(c.id, 40);
    EXPECT_EQ(store->NextId(), 41);
    StoredCommand again = Sample(8);
    again.id = 40;
    const StoreResult r = store->Insert(again);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("UNIQUE constraint failed"), std::string::npos) << r.error;
    EXPECT_EQ(store->Find(40)->rtu, 7);
    // The text after << is built only when the expectation fails, so reports[0] is not touched
    // while the list is empty.
    EXPECT_TRUE(reports.empty()) << "a refused row is no outage: " << reports[0];
    StoredCommand next = Sample(9);
    ASSERT_TRUE(store->Insert(next).done());
    EXPECT_EQ(next.id, 41);
}

// ---- The read-only look ----

TEST_F(LedgerDatabaseTest, AReadOnlyLookSaysWhatTheFileHoldsAndChangesNothing) {
    auto runner = OpenStore();
    const std::int64_t a = InsertSample(*runner, 1);
    const std::int64_t b = InsertSample(*runner, 2);
    const std::int64_t c = InsertSample(*runner, 3);
    InsertSample(*runner, 4);
    // The four commands end up in four situations: a is sent, b is settled and not delivered, c is
    // settled and delivered, and the fourth stays pending. The counts below follow from this, and
    // the oldest settling time is that of b, kT1.
    ASSERT_TRUE(runner->Progress(a, StoredState::Sent, 1, 0, kT1).done());
    ASSERT_TRUE(runner->Settle(b, "answered", kT1, 1, 0).done());
    ASSERT_TRUE(runner->Settle(c, "given up", kT2, 3, 3).done());
    ASSERT_TRUE(runner->MarkDelivered(c).done());

    // While the runner holds the file.
    std::string error;
    auto look = Opened(LedgerDatabase::OpenReadOnly(path), error);
    ASSERT_TRUE(look) << error;
    const StoreSummary s = look->Summarize();
    EXPECT_EQ(s.commands, 4);
    EXPECT_EQ(s.pending, 1);
    EXPECT_EQ(s.inFlight, 1);
    EXPECT_EQ(s.settled, 2);
    EXPECT_EQ(s.outcomes, (std::map<std::string, std::int64_t>{{"answered", 1}, {"given up", 1}}));
    EXPECT_EQ(s.undelivered, 1);
    EXPECT_EQ(s.firstId, a);
    EXPECT_EQ(s.lastId, a + 3);
    EXPECT_EQ(s.oldestSettled, kT1);
    EXPECT_EQ(DescribeSummary(path, s),
              "ledger " + path + ": 4 command(s) (ids 1 to 4): 1 pending, 1 sent and not " +
                  "settled (interrupted at the next start), 2 settled (answered 1, given up " +
                  "1); 1 outcome(s) not yet delivered to the broker; oldest settled " +
                  kT1.Format());
    // Its writes are refused, and the sent command is left for the runner's next start.
    StoredCommand more = Sample(5);
    EXPECT_FALSE(look->Insert(more).ok());
    StoreRecovery r;
    // Recover would settle the sent command as interrupted while the runner that sent it is still
    // at work, so it has to be refused here like any other write.
    EXPECT_FALSE(look->Recover(kT2, r).ok());
    EXPECT_EQ(runner->Find(a)->state, StoredState::Sent);
    EXPECT_EQ(runner->Summarize().commands, 4);

    // A file that is not there is not made by looking.
    const std::string missing = m_dir + "/missing.db";
    EXPECT_FALSE(Opened(LedgerDatabase::OpenReadOnly(missing), error));
    EXPECT_NE(error.find(missing), std::string::npos) << error;
    struct stat st {};
    EXPECT_NE(stat(missing.c_str(), &st), 0);
    // A summary with nothing filled in leaves out the id range and the counts by state.
    EXPECT_EQ(DescribeSummary(missing, StoreSummary{}), "ledger " + missing + ": 0 command(s)");
}

TEST_F(LedgerDatabaseTest, TheCheckSaysWhereTheLedgerIsAndFailsOnlyOnAnUnusableFile) {
    {
        auto store = OpenStore();
        InsertSample(*store, 1);
    }
    const std::string empty = m_dir + "/empty.db";
    WriteFile(empty, "");
    const std::string garbage = m_dir + "/garbage.db";
    WriteFile(garbage, std::string(4096, 'x'));
    // A file that is not there yet or is empty counts as usable, because a start would make a
    // ledger of it. The expected text is only the beginning of the message.
    const struct {
        std::string file;
        bool usable;
        std::string says;
    } cases[] = {
        {"", true, "ledger: in memory only (nothing of it survives a restart)"},
        {m_dir + "/new.db", true, "ledger " + m_dir + "/new.db: not there yet"},
        {empty, true, "ledger " + empty + ": empty"},
        {path, true, "ledger " + path + ": 1 command(s) (ids 1 to 1): 1 pending"},
        {garbage, false, "ledger " + garbage + ": cannot be read: file is not a database"},
    };
    for (const auto& c : cases) {
        std::string says;
        EXPECT_EQ(Described(c.file, says), c.usable) << c.file;
        EXPECT_EQ(says.rfind(c.says, 0), 0u) << says;
    }
    struct stat st {};
    EXPECT_NE(stat((m_dir + "/new.db").c_str(), &st), 0) << "the check made a file";
}

// ---- Writes that fail ----

TEST_F(LedgerDatabaseTest, FailedWritesRecordNothingAndServiceReturnsWithTheSpace) {
    InstallFailingVfs();
    std::vector<std::string> reports;
    std::int64_t sent, kept;
    {
        auto store = OpenStore(kFailingVfs);
        store->SetOutageReport([&](const std::string& line) { reports.push_back(line); });
        kept = InsertSample(*store, 1);
        sent = InsertSample(*store, 2);
        ASSERT_TRUE(store->Progress(sent, StoredState::Sent, 1, 0, kT1).done());
        // Counts what the store accepted. It starts at 2 and grows by one in each round, which
        // gives the 4 commands, 2 of them answered, that the reopened file must hold at the end.
        std::int64_t commands = 2;

        for (const int error : {SQLITE_FULL, SQLITE_IOERR_WRITE}) {
            FailWrites(error);
            StoredCommand refused = Sample(3);
            const StoreResult r = store->Insert(refused);
            EXPECT_FALSE(r.ok());
            EXPECT_NE(r.error.find(path), std::string::npos) << r.error;
            EXPECT_NE(
                r.error.find(error == SQLITE_FULL ? "database or disk is full" : "disk I/O error"),
                std::string::npos)
                << r.error;
            // An insert, a settling and a progress are all refused under the same fault, yet the
            // report below must have been made once: it marks the start of the outage and not each
            // refused write.
            EXPECT_FALSE(store->Settle(sent, "answered", kT2, 1, 0).ok());
            EXPECT_FALSE(store->Progress(kept, StoredState::Sending, 0, 0).ok());
            // Nothing of the refused changes, as the file is read meanwhile.
            EXPECT_EQ(store->Summarize().commands, commands);
            EXPECT_EQ(store->Find(sent)->state, StoredState::Sent);
            EXPECT_EQ(store->Find(kept)->state, StoredState::Pending);
            FailWrites(0);
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_NE(reports[0].find("commands are refused"), std::string::npos) << reports[0];

            // The space is back: the next write goes through and says so once.
            StoredCommand accepted = Sample(4);
            ASSERT_TRUE(store->Insert(accepted).done());
            ++commands;
            ASSERT_EQ(reports.size(), 2u);
            EXPECT_EQ(reports[1], "ledger " + path + ": written again");
            ASSERT_TRUE(store->Settle(accepted.id, "answered", kT2, 1, 0).done());
            EXPECT_EQ(reports.size(), 2u);
            // Emptied so that the counts of 1 and 2 hold for the second fault as well.
            reports.clear();
        }
    }
    auto store = OpenStore();
    const StoreSummary s = store->Summarize();
    EXPECT_EQ(s.commands, 4);
    EXPECT_EQ(s.outcomes, (std::map<std::string, std::int64_t>{{"answered", 2}}));
    EXPECT_EQ(store->Find(sent)->state, StoredState::Sent);
}

// A real file system that fills up: a small tmpfs, which only root may mount.
TEST_F(LedgerDatabaseTest, AFullFileSystemRefusesAndRecovers) {
    const std::string mnt = m_dir + "/small";
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    if (geteuid() != 0 || mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=512k") != 0) {
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    }
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{mnt};
    // Moves the fixture's path into the small file system. The store is declared after the unmount
    // guard and is therefore closed before the mount is taken away.
    path = mnt + "/ledger.db";
    auto store = OpenStore();
    ASSERT_TRUE(store);
    // Fill the file system to its last few bytes.
    const std::string filler = mnt + "/filler";
    {
        std::FILE* f = std::fopen(filler.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string block(1024, 'f');
        // Flushing after every block brings the failure out at the block that no longer fits, and
        // not later when the stream's buffer is written.
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() &&
               std::fflush(f) == 0) {
        }
        std::fclose(f);
    }
    std::int64_t accepted = 0;
    StoreResult refused;
    // The first inserts may still succeed in space that the ledger's files already hold, so the
    // loop counts them and does not expect an immediate refusal. The bound merely ends the test if
    // the disk does not fill: 10000 payloads of 2000 bytes are about 20 MB, against 512 KiB.
    for (int i = 0; i < 10000; ++i) {
        StoredCommand c = Sample(i);
        c.payload.assign(2000, 0x5A);
        refused = store->Insert(c);
        if (!refused.ok()) {
            break;
        }
        ++accepted;
    }
    ASSERT_FALSE(refused.ok()) << "the file system never filled";
    EXPECT_NE(refused.error.find("database or disk is full"), std::string::npos) << refused.error;
    EXPECT_EQ(store->Summarize().commands, accepted);

    // Freeing the space is all that is done; the same open store must take the next command. After
    // the reopen the count is the accepted ones plus this one, so the refused command did not slip
    // in later.
    ASSERT_EQ(std::remove(filler.c_str()), 0);
    StoredCommand c = Sample(1);
    ASSERT_TRUE(store->Insert(c).done());
    store.reset();
    store = OpenStore();
    EXPECT_EQ(store->Summarize().commands, accepted + 1);
}

// Channels settle and the control socket submits at the same time.
TEST_F(LedgerDatabaseTest, ConcurrentWritersGetDistinctIdsAndOneOutcomeEach) {
    auto store = OpenStore();
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    // One list per thread, made before the threads start. Each thread touches only its own, so no
    // lock is needed.
    std::vector<std::vector<std::int64_t>> ids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                StoredCommand c = Sample(t * 100 + i);
                if (!store->Insert(c).done()) {
                    // An early return leaves ids missing, which the main thread sees after the
                    // join as fewer than 100 in the set.
                    return;
                }
                ids[static_cast<std::size_t>(t)].push_back(c.id);
                store->Settle(c.id, "answered", kT1, 1, 0);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::set<std::int64_t> all;
    for (const auto& v : ids) {
        all.insert(v.begin(), v.end());
    }
    // The set drops duplicates, so 4 times 25 ids give 100 entries only if no id was handed out
    // twice.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    const StoreSummary s = store->Summarize();
    EXPECT_EQ(s.settled, kThreads * kEach);
    EXPECT_EQ(s.undelivered, kThreads * kEach);
}

// ---- Group commit ----

// Changes that come while a batch is being committed wait, and go into the next batch all
// together; every caller returns with its own result only once its batch is done.
TEST(GroupCommitTest, WhatComesDuringACommitGoesIntoTheNextBatchTogether) {
    struct Change {
        int value = 0;
        int result = 0;
    };
    GroupCommit<Change> group;
    std::mutex gate;
    std::unique_lock<std::mutex> held(gate);  // the first commit waits for it
    std::vector<std::size_t> batchSizes;
    std::atomic<bool> committing{false};
    // The batch holds pointers to the callers' own objects, which is how a result gets back to the
    // thread that submitted the change. The first call stops at the gate and later ones pass.
    // batchSizes has no lock: the test relies on commits not overlapping and reads it only after
    // the join.
    const auto commit = [&](const std::vector<Change*>& batch) {
        if (batchSizes.empty()) {
            committing = true;
            std::lock_guard<std::mutex> wait(gate);
        }
        batchSizes.push_back(batch.size());
        for (Change* c : batch) {
            c->result = c->value * 10;
        }
    };
    constexpr int kLater = 6;
    // Given its full size at once, because the threads keep references into it that would break if
    // the vector grew.
    std::vector<Change> changes(kLater + 1);
    std::atomic<int> returned{0};
    std::vector<std::thread> threads;
    changes[0].value = 1;
    threads.emplace_back([&] {
        group.Submit(changes[0], commit);
        ++returned;
    });
    // Waits until the first batch is closed and being committed. A change submitted earlier could
    // still join that batch, and the sizes would no longer be 1 and 6.
    while (!committing) {
        std::this_thread::yield();
    }
    for (int i = 1; i <= kLater; ++i) {
        changes[static_cast<std::size_t>(i)].value = i + 1;
        threads.emplace_back([&, i] {
            group.Submit(changes[static_cast<std::size_t>(i)], commit);
            ++returned;
        });
    }
    // All six must be queued before the gate opens. If it opened sooner, the late ones could fall
    // into a third batch.
    while (group.Queued() != static_cast<std::size_t>(kLater)) {
        std::this_thread::yield();
    }
    EXPECT_EQ(returned.load(), 0) << "nobody returns before its batch is committed";
    held.unlock();
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(batchSizes, (std::vector<std::size_t>{1, kLater}));
    EXPECT_EQ(group.Batches(), 2);
    // The values run from 1 to 7, so the results must be 10 to 70. A result given to the wrong
    // caller would not match its value.
    for (const Change& c : changes) {
        EXPECT_EQ(c.result, c.value * 10) << "each gets its own result";
    }
}

// A transaction that fails refuses every command in it, and none of them is in the file,
// not even once the file takes writes again; a refused row (an id in use) is refused alone.
TEST_F(LedgerDatabaseTest, ABatchThatFailsRefusesEveryCommandInItAndRecordsNone) {
    InstallFailingVfs();
    auto store = OpenStore(kFailingVfs);
    std::vector<StoredCommand> first = {Sample(1), Sample(2), Sample(3)};
    FailWrites(SQLITE_FULL);
    // The results come in the order of the commands, one for each, also when the whole transaction
    // failed and they share one cause.
    const std::vector<StoreResult> refused = store->InsertAll(first);
    FailWrites(0);
    ASSERT_EQ(refused.size(), 3u);
    for (const StoreResult& r : refused) {
        EXPECT_FALSE(r.ok());
        EXPECT_NE(r.error.find("database or disk is full"), std::string::npos) << r.error;
    }
    EXPECT_EQ(store->Summarize().commands, 0);

    // The next batch holds its own commands only: nothing of the failed one is carried on.
    std::vector<StoredCommand> second = {Sample(4), Sample(5)};
    for (const StoreResult& r : store->InsertAll(second)) {
        EXPECT_TRUE(r.done()) << r.error;
    }
    std::vector<StoredCommand> third = {Sample(6), Sample(7), Sample(8)};
    // The command of rtu 7 is given the id that rtu 4 already has. Only this row may be refused:
    // the ones before and after it in the same batch are recorded, which makes the list 4, 5, 6, 8
    // at the end.
    third[1].id = second[0].id;  // in use
    const std::vector<StoreResult> mixed = store->InsertAll(third);
    EXPECT_TRUE(mixed[0].done()) << mixed[0].error;
    EXPECT_FALSE(mixed[1].ok());
    EXPECT_TRUE(mixed[2].done()) << mixed[2].error;
    EXPECT_TRUE(store->Writable()) << "an id in use says nothing of the disk";
    store.reset();

    store = OpenStore();
    std::vector<int> rtus;
    for (std::int64_t id = 1; id < store->NextId(); ++id) {
        // Ids without a row are passed over, so the list does not depend on whether a refused
        // command used up an id.
        if (const auto c = store->Find(id)) {
            rtus.push_back(c->rtu);
        }
    }
    EXPECT_EQ(rtus, (std::vector<int>{4, 5, 6, 8}));
    EXPECT_EQ(store->Find(second[0].id)->rtu, 4) << "the row in use kept its own command";
}

}  // namespace
