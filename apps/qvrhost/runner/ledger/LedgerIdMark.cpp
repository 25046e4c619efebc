// The id mark's two slots, the same bytes on every system; what reads and writes them is the
// system's (posix/, win32/ LedgerFiles.cpp).
#include "ledger/LedgerIdMark.h"

#include <cstring>

namespace qvr::runner {

namespace {

// One slot of PATH-ids: magic, sequence, highest id given, open flag, checksum of the rest.
constexpr char kIdsMagic[8] = {'Q', 'V', 'R', 'L', 'I', 'D', 'S', '1'};
constexpr std::size_t kSlotSize = 64;
constexpr std::size_t kChecksumAt = kSlotSize - 8;

std::uint64_t Checksum(const unsigned char* data, std::size_t size) {
    // FNV-1a: enough to tell a slot that was written whole from one that was cut short.
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < size; ++i) {
        h = (h ^ data[i]) * 1099511628211ull;
    }
    return h;
}

void PutU64(unsigned char* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

std::uint64_t GetU64(const unsigned char* at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | at[i];
    }
    return v;
}

}  // namespace

Result<LedgerIdState> LedgerIdMark::Read() {
    LedgerIdState state;
    unsigned char buf[2 * kSlotSize];
    std::string reason;
    const long long n = ReadAt(buf, sizeof buf, 0, reason);
    if (n < 0) {
        return Failure{"ledger " + m_path + ": cannot read: " + reason};
    }
    if (n == 0) {
        m_sequence = 0;
        return state;
    }
    bool any = false;
    for (std::size_t slot = 0; slot < 2; ++slot) {
        const unsigned char* s = buf + slot * kSlotSize;
        if (static_cast<std::size_t>(n) < (slot + 1) * kSlotSize ||
            std::memcmp(s, kIdsMagic, sizeof kIdsMagic) != 0 ||
            GetU64(s + kChecksumAt) != Checksum(s, kChecksumAt)) {
            continue;
        }
        const std::uint64_t sequence = GetU64(s + 8);
        if (any && sequence <= m_sequence) {
            continue;
        }
        any = true;
        m_sequence = sequence;
        state.given = static_cast<std::int64_t>(GetU64(s + 16));
        state.open = s[24] != 0;
    }
    if (!any) {
        return Failure{"ledger " + m_path + ": damaged (no whole record of the ids given)"};
    }
    return state;
}

Result<> LedgerIdMark::Write(const LedgerIdState& state, bool* retryable) {
    unsigned char s[kSlotSize] = {};
    const std::uint64_t sequence = m_sequence + 1;
    std::memcpy(s, kIdsMagic, sizeof kIdsMagic);
    PutU64(s + 8, sequence);
    PutU64(s + 16, static_cast<std::uint64_t>(state.given));
    s[24] = state.open ? 1 : 0;
    PutU64(s + kChecksumAt, Checksum(s, kChecksumAt));
    // Slot 0 holds the odd sequences, slot 1 the even ones: the newest whole one stays.
    const std::uint64_t at = (sequence % 2 == 1 ? 0 : 1) * kSlotSize;
    if (const Result<> kept = WriteKept(s, sizeof s, at); !kept) {
        if (retryable) {
            *retryable = true;
        }
        return Failure{"ledger " + m_path + ": cannot record the ids given: " + kept.error()};
    }
    m_sequence = sequence;
    return {};
}

}  // namespace qvr::runner
