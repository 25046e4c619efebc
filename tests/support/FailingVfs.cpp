/*
 * Wraps SQLite's default VFS: each open file is a small header whose method table forwards to the
 * real file stored behind it. Writes first consult g_failWrites and syncs wait while g_holdSyncs
 * is set. Both switches are global, so they act on every file opened through this VFS, from any
 * connection. InstallFailingVfs must run before a database is opened under this VFS's name.
 */
#include "tests/support/FailingVfs.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

std::atomic<int> g_failWrites{0};  // the SQLite error a write returns, 0 = none
bool g_holdSyncs = false;          // under g_holdMutex
std::mutex g_holdMutex;
std::condition_variable g_syncsLetGo;
sqlite3_vfs g_failingVfs;
sqlite3_io_methods g_failingMethods;

// SQLite knows only the sqlite3_file pointer, so base must stay the first member for the casts to
// hold.
struct FailingFile {
    sqlite3_file base;
    sqlite3_file* real;  // the default VFS's file, right behind this header
};

sqlite3_file* Real(sqlite3_file* f) {
    return reinterpret_cast<FailingFile*>(f)->real;
}
sqlite3_vfs* DefaultVfs() {
    return static_cast<sqlite3_vfs*>(g_failingVfs.pAppData);
}

int FailingOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* f = reinterpret_cast<FailingFile*>(file);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    // The default VFS gets itself as the argument, not the wrapper, because it may read its own
    // pAppData, which the wrapper has replaced.
    const int rc = DefaultVfs()->xOpen(DefaultVfs(), name, f->real, flags, outFlags);
    // SQLite calls xClose whenever pMethods is set, even after a failed open, so this mirrors what
    // the real open left.
    f->base.pMethods = f->real->pMethods ? &g_failingMethods : nullptr;
    return rc;
}

}  // namespace

void InstallFailingVfs() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    // Copying the whole struct keeps the default's other entry points, such as delete and access;
    // only the fields set below differ.
    g_failingVfs = *base;
    g_failingVfs.zName = kFailingVfs;
    g_failingVfs.pAppData = base;
    // SQLite allocates this many bytes per file, so the header and the real file share one block.
    g_failingVfs.szOsFile = static_cast<int>(sizeof(FailingFile)) + base->szOsFile;
    g_failingVfs.xOpen = FailingOpen;
    // Everything but the write goes to the default VFS's file as it is.
    auto& m = g_failingMethods;
    // Version 3 tells SQLite that the shared-memory and memory-mapping methods below are present
    // too.
    m.iVersion = 3;
    m.xClose = [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); };
    m.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
        return Real(f)->pMethods->xRead(Real(f), b, n, o);
    };
    m.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        // Checked before the real write, so a failed write leaves the file untouched.
        if (const int rc = g_failWrites.load()) {
            return rc;
        }
        return Real(f)->pMethods->xWrite(Real(f), b, n, o);
    };
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
        return Real(f)->pMethods->xTruncate(Real(f), n);
    };
    m.xSync = [](sqlite3_file* f, int flags) {
        {
            // The lock ends before the real sync, so a slow disk blocks neither HoldSyncs nor
            // syncs of other files.
            std::unique_lock<std::mutex> lock(g_holdMutex);
            g_syncsLetGo.wait(lock, [] { return !g_holdSyncs; });
        }
        return Real(f)->pMethods->xSync(Real(f), flags);
    };
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) {
        return Real(f)->pMethods->xFileSize(Real(f), n);
    };
    m.xLock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); };
    m.xUnlock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); };
    m.xCheckReservedLock = [](sqlite3_file* f, int* r) {
        return Real(f)->pMethods->xCheckReservedLock(Real(f), r);
    };
    m.xFileControl = [](sqlite3_file* f, int op, void* a) {
        return Real(f)->pMethods->xFileControl(Real(f), op, a);
    };
    m.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) {
        return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
    };
    m.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** p) {
        return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, p);
    };
    m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
        return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
    };
    m.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
    m.xShmUnmap = [](sqlite3_file* f, int del) {
        return Real(f)->pMethods->xShmUnmap(Real(f), del);
    };
    m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
        return Real(f)->pMethods->xFetch(Real(f), o, n, p);
    };
    m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
        return Real(f)->pMethods->xUnfetch(Real(f), o, p);
    };
    // The 0 leaves the default VFS in place; only connections that name this one use it.
    sqlite3_vfs_register(&g_failingVfs, 0);
}

void FailWrites(int sqliteError) {
    g_failWrites = sqliteError;
}

void HoldSyncs(bool held) {
    {
        std::lock_guard<std::mutex> lock(g_holdMutex);
        g_holdSyncs = held;
    }
    // When held is true, woken syncs find the flag still set and wait on.
    g_syncsLetGo.notify_all();
}
