// The ledger's openings in the tests' short form: the store, or null with the reason in
// error; what the check says of a file, either way, and whether it passed.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "ledger/LedgerDatabase.h"

inline std::unique_ptr<qvr::runner::LedgerDatabase> Opened(
    qvr::runner::Result<std::unique_ptr<qvr::runner::LedgerDatabase>> opened, std::string& error) {
    if (!opened) {
        error = opened.error();
        return nullptr;
    }
    return std::move(opened).value();
}

inline bool Described(const std::string& file, std::string& says) {
    const qvr::runner::Result<std::string> described = qvr::runner::DescribeLedgerFile(file);
    says = described ? described.value() : described.error();
    return described.ok();
}
