// A SQLite VFS over the default one whose writes fail, with the error a full disk or a
// failing device gives, while a test says so: real files, real SQLite, a fault on demand.
#pragma once

// The VFS's name, for LedgerDatabase::Open and sqlite3_open_v2.
constexpr char kFailingVfs[] = "qvr-failing";

// Registers the VFS (once; later calls do nothing).
void InstallFailingVfs();
// From now on every write returns that SQLite error (SQLITE_FULL, SQLITE_IOERR_WRITE, ...);
// 0 lets writes through again.
void FailWrites(int sqliteError);
// While held, every sync of the disk waits until it is let go: a disk slow to sync, on
// demand. HoldSyncs(false) lets the waiting ones through.
void HoldSyncs(bool held);
