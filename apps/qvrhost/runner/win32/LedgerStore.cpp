// The durable ledger is an SQLite file, and Debian packages no SQLite for this cross build:
// on Windows the ledger is kept in memory only. A ledger file asked for is refused at the
// start (and by --check) with that reason; no store object is ever made, so the operations
// below only answer for an object that cannot exist.
#include "LedgerStore.h"

namespace qvr::runner {

namespace {

std::string NoStore(const std::string& path) {
    return "ledger " + path + ": this Windows build keeps the ledger in memory only (no SQLite)";
}

StoreResult NotStored() {
    return {StoreResult::Failed, "no ledger file in this Windows build"};
}

}  // namespace

struct LedgerStore::Statements {};
struct LedgerStore::Files {};

bool DescribeLedgerFile(const std::string& path, std::string& out) {
    if (path.empty()) {
        out = "ledger: in memory only (nothing of it survives a restart)";
        return true;
    }
    out = NoStore(path);
    return false;
}

std::unique_ptr<LedgerStore> LedgerStore::Open(const std::string& path, std::string& error,
                                               const char* /*vfs*/, bool* retryable) {
    if (retryable) {
        *retryable = false;
    }
    error = NoStore(path);
    return nullptr;
}

std::unique_ptr<LedgerStore> LedgerStore::OpenReadOnly(const std::string& path,
                                                       std::string& error) {
    error = NoStore(path);
    return nullptr;
}

LedgerStore::~LedgerStore() = default;

void LedgerStore::SetOutageReport(std::function<void(const std::string&)> report) {
    m_report = std::move(report);
}

bool LedgerStore::Writable() {
    return false;
}

bool LedgerStore::Probe() {
    return false;
}

StoreResult LedgerStore::Insert(StoredCommand& /*command*/) {
    return NotStored();
}

std::vector<StoreResult> LedgerStore::InsertAll(std::vector<StoredCommand>& commands) {
    return std::vector<StoreResult>(commands.size(), NotStored());
}

StoreResult LedgerStore::Progress(std::int64_t, StoredState, int, int, DateTime) {
    return NotStored();
}

StoreResult LedgerStore::Settle(std::int64_t, const std::string&, DateTime, int, int) {
    return NotStored();
}

StoreResult LedgerStore::MarkDelivered(std::int64_t) {
    return NotStored();
}

StoreResult LedgerStore::Prune(DateTime, std::int64_t* removed) {
    if (removed) {
        *removed = 0;
    }
    return NotStored();
}

StoreResult LedgerStore::Recover(DateTime, StoreRecovery&) {
    return NotStored();
}

std::int64_t LedgerStore::NextId() {
    return 0;
}

std::optional<StoredCommand> LedgerStore::Find(std::int64_t) {
    return std::nullopt;
}

std::int64_t LedgerStore::FindRef(const std::string&, DateTime) {
    return 0;
}

std::vector<StoredCommand> LedgerStore::Undelivered() {
    return {};
}

StoreSummary LedgerStore::Summarize() {
    return {};
}

}  // namespace qvr::runner
