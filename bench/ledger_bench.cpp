// A command's submission, the way the control socket hands it to the runner (CommandService::
// Submit: checks, the ledger entry, the pending list), with the ledger in memory only and with
// its file on disk (each submission one committed transaction, WAL, synchronous=FULL):
// latency p50/p99, and the commands a second one runner takes from 1 and from 8 submitters.
//
// Then the ledger with its file alone (CommandLedger::Open, each command in the file before its
// id is returned): commands a second from 1 and from 8 submitting threads, whose new commands
// share transactions, and the disk's own rate of small write+fdatasync pairs in the same
// directory, the floor of any write that must be on the disk before it is answered; and what
// a transaction of 1, 4 and 8 new commands takes from one thread.
//
// The files are made in the working directory (a disk, not a tmpfs, unless it is one); its
// file system is printed. The runner's line per submission goes to /dev/null meanwhile.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchMain.h"
#include "bench/support/ReplyLatency.h"
#include "channels/ChannelCommands.h"
#include "channels/ChannelStatus.h"
#include "config/RunnerConfig.h"
#include "control/CommandService.h"
#include "host/AcqThread.h"
#include "ledger/CommandLedger.h"
#include "ledger/DurableTransitions.h"
#include "ledger/LedgerDatabase.h"

namespace {

using qvr::bench::BenchOptions;
using qvr::bench::CounterRatio;
using qvr::bench::Goal;
using qvr::bench::RatioSpec;
using namespace qvr::runner;

// BenchHost configures this RTU and every command is addressed to it, so the two must stay the
// same number.
constexpr int kRtu = 7;
// The two ledgers have separate files, so the runs through CommandService and those on the ledger
// alone never meet each other's data. All three names are relative and land in the working
// directory.
const char kFile[] = "ledger_bench.db";
const char kLedgerFile[] = "ledger_file_bench.db";
const char kSyncFile[] = "ledger_bench.sync";

const char* FileSystemOf(const char* path) {
    struct statfs fs {};
    if (statfs(path, &fs) != 0) {
        return "unknown";
    }
    // The cast matters where f_type is a signed 32-bit number: 0x9123683E would be negative there
    // and miss its case. 0xEF53 is shared by ext2, ext3 and ext4.
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0xEF53:
            return "ext4";
        case 0x01021994:
            return "tmpfs";
        case 0x794C7630:
            return "overlayfs";
        case 0x58465342:
            return "xfs";
        case 0x9123683E:
            return "btrfs";
    }
    return "other";
}

// The runner's lines go nowhere while it is measured.
class QuietStderr {
public:
    // Keeps a duplicate of descriptor 2 and points 2 itself at /dev/null. This holds for the whole
    // process, so messages from every thread vanish while an object of this class lives. Flushing
    // first sends text already buffered to the old target.
    QuietStderr() : m_saved(dup(2)) {
        std::fflush(stderr);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        // Descriptor 2 now refers to /dev/null by itself, so this one is no longer needed.
        close(null);
    }
    ~QuietStderr() {
        // Flushed before the switch back, so that anything still buffered goes to /dev/null and
        // not to the restored stderr.
        std::fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
    }

private:
    int m_saved;
};

// One channel, one RTU, a ledger in memory or on its file, and the submission path.
class BenchHost {
public:
    // Builds the parts from the bottom up, each taking pointers or references to those before it:
    // file, transitions, ledger, channel commands, service.
    explicit BenchHost(bool onDisk) {
        ChannelConfig ch;
        ch.name = "bench";
        ch.port = 1;
        m_config.channels.push_back(ch);
        RtuConfig rtu;
        rtu.id = kRtu;
        // Ties the RTU to the only channel through the channel's identity.
        rtu.callset = ch.Identity();
        m_config.rtus.push_back(rtu);
        if (onDisk) {
            // Clears what an interrupted run may have left, so that the ledger starts empty.
            RemoveFile();
            Result<std::unique_ptr<LedgerDatabase>> opened = LedgerDatabase::Open(kFile);
            if (!opened) {
                std::fprintf(stderr, "%s\n", opened.error().c_str());
                return;
            }
            m_file = std::move(opened).value();
            m_stored = std::make_unique<DurableTransitions>(*m_file);
        }
        // Without a file m_stored is empty and the ledger gets a null pointer here; this is the
        // whole difference between the memory and the disk variant.
        m_ledger = std::make_unique<CommandLedger>(nullptr, m_stored.get());
        m_care = std::make_unique<ChannelCommands>(m_channel, *m_ledger, m_status, 30);
        // The service is given the addresses of m_channel and m_status, so the host must stay
        // where it is. Its declared destructor and its unique_ptr members rule out both copying
        // and moving.
        m_control = std::make_unique<CommandService>(
            m_config, std::vector<ControlledChannel>{{&m_channel, m_care.get(), &m_status, 1, ""}},
            *m_ledger, nullptr, nullptr);
    }
    ~BenchHost() {
        {
            QuietStderr quiet;
            m_care->Drain(DateTime::Now(), m_file != nullptr);
        }
        // Taken down in the reverse of the order of construction, so that no part outlives one it
        // refers to.
        m_control.reset();
        m_care.reset();
        m_ledger.reset();
        m_stored.reset();
        if (m_file) {
            // Closed before its files are deleted.
            m_file.reset();
            RemoveFile();
        }
    }

    static void RemoveFile() {
        // SQLite keeps the -wal and -shm files beside a database in WAL mode; they have to go with
        // it, or remains of one run would lie beside the next run's new file. Removing a file that
        // does not exist merely fails, and the result is ignored.
        for (const char* suffix : {"", "-wal", "-shm", "-ids"}) {
            std::remove((std::string(kFile) + suffix).c_str());
        }
    }

    bool Ready() const { return m_control != nullptr; }

    // One submission; false when it was refused.
    bool Submit(int param) {
        // The callers pass a different param each time, so no two commands of a run are equal.
        CommandConfig c;
        c.rtu = kRtu;
        c.param = param;
        c.phone = "77";
        return m_control->Submit(c, "bench").ok();
    }

private:
    // Declared in the order of dependence, with what others refer to first, so the implicit
    // destruction, which runs backwards, is in a valid order too.
    RunnerConfig m_config;
    CQVRAcqThread m_channel;
    ChannelStatus m_status;
    std::unique_ptr<LedgerDatabase> m_file;
    std::unique_ptr<DurableTransitions> m_stored;
    std::unique_ptr<CommandLedger> m_ledger;
    std::unique_ptr<ChannelCommands> m_care;
    std::unique_ptr<CommandService> m_control;
};

// Taken from the steady clock, so a change of the system time cannot distort a difference of two
// readings.
std::int64_t MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Times each submission by itself against one host that lives through all iterations, so the
// ledger grows as it goes, to 20,000 commands in the full memory run.
void MeasureSubmissions(benchmark::State& state, bool onDisk) {
    BenchHost host(onDisk);
    if (!host.Ready()) {
        state.SkipWithError("the ledger file could not be opened");
        return;
    }
    std::vector<double> samples;
    int param = 0;
    {
        // Covers just the loop; stderr is back before the counters are set.
        QuietStderr quiet;
        for (auto _ : state) {
            const std::int64_t start = MonotonicNs();
            if (!host.Submit(++param)) {
                state.SkipWithError("a submission was refused");
                break;
            }
            const double secs = static_cast<double>(MonotonicNs() - start) * 1e-9;
            // The same figure goes to the library, which reports a mean, and to samples, from
            // which the percentiles are taken.
            state.SetIterationTime(secs);
            samples.push_back(secs);
        }
    }
    state.counters["p50_ms"] = qvr::bench::Quantile(samples, 0.50) * 1e3;
    state.counters["p99_ms"] = qvr::bench::Quantile(samples, 0.99) * 1e3;
    state.counters["samples"] = static_cast<double>(samples.size());
}

// submitters threads, each submitting `each` commands at once: commands taken per second.
void MeasureThroughput(benchmark::State& state, bool onDisk, int submitters, int each) {
    for (auto _ : state) {
        // A new host for each iteration, built and torn down outside the two clock readings, so
        // that neither opening the file nor draining the commands counts.
        BenchHost host(onDisk);
        if (!host.Ready()) {
            state.SkipWithError("the ledger file could not be opened");
            return;
        }
        std::atomic<int> refused{0};
        std::int64_t start = 0, end = 0;
        {
            QuietStderr quiet;
            std::vector<std::thread> threads;
            // Read before the first thread is made, so the cost of starting the threads is
            // included; it weighs little when each has many commands.
            start = MonotonicNs();
            for (int t = 0; t < submitters; ++t) {
                // t is captured by value because the loop goes on changing it. The rest is by
                // reference, which holds because all threads are joined before this block ends.
                threads.emplace_back([&, t] {
                    for (int i = 0; i < each; ++i) {
                        // Gives each thread its own range of numbers: with 250 each, thread 0
                        // sends 1 to 250 and thread 1 sends 251 to 500.
                        if (!host.Submit(t * each + i + 1)) {
                            ++refused;
                        }
                    }
                });
            }
            for (std::thread& t : threads) {
                t.join();
            }
            // Read after the last join, so the slowest thread sets the time.
            end = MonotonicNs();
        }
        // The rate below assumes that every command was taken, so a single refusal voids the run.
        if (refused > 0) {
            state.SkipWithError("submissions were refused");
            return;
        }
        const double secs = static_cast<double>(end - start) * 1e-9;
        state.SetIterationTime(secs);
        state.counters["commands_per_s"] = submitters * each / secs;
    }
}

void RemoveLedgerFile() {
    for (const char* suffix : {"", "-wal", "-shm", "-ids"}) {
        std::remove((std::string(kLedgerFile) + suffix).c_str());
    }
}

// submitters threads, each taking `each` commands into the ledger and its file at once:
// commands a second, and commands per transaction.
void MeasureLedgerFile(benchmark::State& state, int submitters, int each) {
    for (auto _ : state) {
        RemoveLedgerFile();
        Result<std::unique_ptr<LedgerDatabase>> opened = LedgerDatabase::Open(kLedgerFile);
        if (!opened) {
            state.SkipWithError(opened.error().c_str());
            return;
        }
        std::unique_ptr<LedgerDatabase> file = std::move(opened).value();
        DurableTransitions stored(*file);
        CommandLedger ledger(nullptr, &stored);
        // The ledger starts counting at the id the file would give next, so the two agree on the
        // numbers.
        ledger.SetFirstId(static_cast<int>(file->NextId()));
        // Only the difference counts later, which leaves out commits made before the threads
        // start.
        const std::int64_t commitsBefore = file->GroupCommits();
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        const std::int64_t start = MonotonicNs();
        for (int t = 0; t < submitters; ++t) {
            threads.emplace_back([&, t] {
                // Each thread has its own command and changes only param, so nothing here needs a
                // lock.
                CommandConfig c;
                c.rtu = kRtu;
                c.phone = "77";
                for (int i = 0; i < each; ++i) {
                    c.param = t * each + i;
                    // Open returns the new command's id, and 0 stands for a refusal.
                    if (ledger.Open(c, "bench", "bench") == 0) {
                        ++refused;
                    }
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        const std::int64_t end = MonotonicNs();
        const std::int64_t commits = file->GroupCommits() - commitsBefore;
        file.reset();
        RemoveLedgerFile();
        if (refused > 0) {
            state.SkipWithError("commands were refused");
            return;
        }
        const double secs = static_cast<double>(end - start) * 1e-9;
        state.SetIterationTime(secs);
        state.counters["per_s"] = submitters * each / secs;
        // For example, 2,000 commands in 250 commits make 8 per commit. A thread has one command
        // under way at a time, so a commit can hold no more than there are submitters. The test
        // avoids a division by zero.
        state.counters["per_commit"] =
            commits > 0 ? static_cast<double>(submitters * each) / static_cast<double>(commits)
                        : 0.0;
    }
}

// One thread committing `size` new commands a transaction (LedgerDatabase::InsertAll), `total`
// in all: the time of a transaction, to tell what a batch costs from what waiting costs.
void MeasureTransactions(benchmark::State& state, int size, int total) {
    for (auto _ : state) {
        RemoveLedgerFile();
        Result<std::unique_ptr<LedgerDatabase>> opened = LedgerDatabase::Open(kLedgerFile);
        if (!opened) {
            state.SkipWithError(opened.error().c_str());
            return;
        }
        std::unique_ptr<LedgerDatabase> file = std::move(opened).value();
        // Both totals in use, 80 and 2,000, divide evenly by 1, 4 and 8, so each size commits the
        // same number of commands: 2,000 in batches of 8 are 250 transactions. Another total could
        // lose a remainder here.
        const int transactions = total / size;
        bool refused = false;
        const std::int64_t start = MonotonicNs();
        for (int n = 0; n < transactions && !refused; ++n) {
            // Filled inside the timed part, so building the batch counts towards the transaction's
            // time.
            std::vector<StoredCommand> commands(static_cast<std::size_t>(size));
            for (StoredCommand& c : commands) {
                c.origin = "bench";
                c.rtu = kRtu;
                c.channel = "bench";
                c.phone = "77";
            }
            for (const StoreResult& r : file->InsertAll(commands)) {
                // One result per command comes back; a single one not done is remembered and ends
                // the outer loop at its next test.
                refused = refused || !r.done();
            }
        }
        const std::int64_t end = MonotonicNs();
        file.reset();
        RemoveLedgerFile();
        if (refused) {
            state.SkipWithError("commands were refused");
            return;
        }
        const double secs = static_cast<double>(end - start) * 1e-9;
        state.SetIterationTime(secs);
        // The mean over the run: 250 transactions in one second give 4 ms each.
        state.counters["transaction_ms"] = secs * 1e3 / transactions;
    }
}

// The disk's own floor: one small write and its fdatasync, again and again, in one file of the
// same directory.
void MeasureDiskSyncs(benchmark::State& state, int pairs) {
    for (auto _ : state) {
        // Starts from an empty file each time, so the writes of the first round make it grow.
        const int fd = open(kSyncFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) {
            state.SkipWithError("the sync file could not be made");
            return;
        }
        const char record[128] = {1};
        bool failed = false;
        const std::int64_t start = MonotonicNs();
        for (int i = 0; i < pairs && !failed; ++i) {
            // The offsets go round 32 slots of 128 bytes, so the file stops growing at 4,096
            // bytes. From then on fdatasync no longer has a new file size to store with the data.
            // A short write counts as a failure, and fdatasync is then not called.
            failed = pwrite(fd, record, sizeof record,
                            static_cast<off_t>(i % 32) * static_cast<off_t>(sizeof record)) !=
                         static_cast<ssize_t>(sizeof record) ||
                     fdatasync(fd) != 0;
        }
        const std::int64_t end = MonotonicNs();
        close(fd);
        std::remove(kSyncFile);
        if (failed) {
            state.SkipWithError("a write or its fdatasync failed");
            return;
        }
        const double secs = static_cast<double>(end - start) * 1e-9;
        state.SetIterationTime(secs);
        state.counters["per_s"] = pairs / secs;
    }
}

std::vector<RatioSpec> RegisterAll(const BenchOptions& options) {
    std::fprintf(stderr, "ledger files: ./%s and ./%s on %s\n", kFile, kLedgerFile,
                 FileSystemOf("."));
    // Far fewer samples on disk, because each submission there waits for its transaction to be
    // committed.
    const int diskSamples = options.smoke ? 50 : 2000;
    const int memorySamples = options.smoke ? 500 : 20000;
    for (bool onDisk : {false, true}) {
        const std::string where = onDisk ? "disk" : "memory";
        benchmark::RegisterBenchmark(
            ("ledger/submit/" + where).c_str(),
            [onDisk](benchmark::State& state) { MeasureSubmissions(state, onDisk); })
            ->Iterations(onDisk ? diskSamples : memorySamples)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        for (int submitters : {1, 8}) {
            // Whole numbers only: 50 commands among 8 submitters give 6 each, 48 in all.
            // MeasureThroughput computes its rate from submitters times each, so the dropped
            // remainder does not distort it.
            const int each = (onDisk ? diskSamples : memorySamples) / submitters;
            benchmark::RegisterBenchmark(
                ("ledger/throughput/" + where + "/submitters:" + std::to_string(submitters))
                    .c_str(),
                [onDisk, submitters, each](benchmark::State& state) {
                    MeasureThroughput(state, onDisk, submitters, each);
                })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    const int fileCommands = options.smoke ? 80 : 2000;
    // One submitter and eight share the same total, so both runs write the same number of commands
    // and differ only in how many wait at once.
    for (int submitters : {1, 8}) {
        const int each = fileCommands / submitters;
        benchmark::RegisterBenchmark(
            ("ledger/file/submitters:" + std::to_string(submitters)).c_str(),
            [submitters, each](benchmark::State& state) {
                MeasureLedgerFile(state, submitters, each);
            })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (int size : {1, 4, 8}) {
        benchmark::RegisterBenchmark(("ledger/file/transaction:" + std::to_string(size)).c_str(),
                                     [size, fileCommands](benchmark::State& state) {
                                         MeasureTransactions(state, size, fileCommands);
                                     })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    const int syncPairs = options.smoke ? 40 : 1000;
    benchmark::RegisterBenchmark(
        "ledger/file/disk_syncs",
        [syncPairs](benchmark::State& state) { MeasureDiskSyncs(state, syncPairs); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    // Each entry finds its runs by name and its value by counter name, so both must match the
    // strings used above exactly. An empty second name reports the counter itself and not a
    // quotient. Only two entries carry a goal: at least 3 times the rate with 8 submitters on the
    // ledger file, and at least 100 commands a second through the submission on disk.
    return {
        CounterRatio("ledger file: commands/s, 8 submitters / 1", "per_s",
                     "ledger/file/submitters:8", "ledger/file/submitters:1", Goal::AtLeast, 3.0),
        CounterRatio("ledger file: commands/s with 8 submitters / disk's write+fdatasync/s",
                     "per_s", "ledger/file/submitters:8", "ledger/file/disk_syncs"),
        CounterRatio("ledger file: commands/s with 1 submitter / disk's write+fdatasync/s", "per_s",
                     "ledger/file/submitters:1", "ledger/file/disk_syncs"),
        CounterRatio("ledger file: commands per transaction, 8 submitters", "per_commit",
                     "ledger/file/submitters:8", ""),
        CounterRatio("ledger file: a transaction of 4 commands / of 1", "transaction_ms",
                     "ledger/file/transaction:4", "ledger/file/transaction:1"),
        CounterRatio("ledger file: a transaction of 8 commands / of 1", "transaction_ms",
                     "ledger/file/transaction:8", "ledger/file/transaction:1"),
        CounterRatio("submission p50 on disk, ms", "p50_ms", "ledger/submit/disk", ""),
        CounterRatio("submission p99 on disk, ms", "p99_ms", "ledger/submit/disk", ""),
        CounterRatio("submission p50 in memory, ms", "p50_ms", "ledger/submit/memory", ""),
        CounterRatio("submission p99 in memory, ms", "p99_ms", "ledger/submit/memory", ""),
        CounterRatio("submission p99, disk / memory", "p99_ms", "ledger/submit/disk",
                     "ledger/submit/memory"),
        CounterRatio("commands/s on disk, 1 submitter", "commands_per_s",
                     "ledger/throughput/disk/submitters:1", ""),
        CounterRatio("commands/s on disk through the submission, 8 submitters / 1",
                     "commands_per_s", "ledger/throughput/disk/submitters:8",
                     "ledger/throughput/disk/submitters:1"),
        CounterRatio("commands/s on disk, 8 submitters", "commands_per_s",
                     "ledger/throughput/disk/submitters:8", "", Goal::AtLeast, 100.0),
        CounterRatio("commands/s in memory, 8 submitters", "commands_per_s",
                     "ledger/throughput/memory/submitters:8", ""),
    };
}

}  // namespace

int main(int argc, char** argv) {
    // RegisterAll is handed over and not called here, because the sample counts depend on the
    // options it is given.
    return qvr::bench::RunBenchmarkProgram(argc, argv, RegisterAll);
}
