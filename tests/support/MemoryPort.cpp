/*
 * Plays a serial port from scripted state: the test queues reads and failures, and the port
 * methods use them up while they count calls and store writes. One mutex guards everything that
 * changes, so a test thread may script and inspect while another thread uses the port. Reads,
 * writes and output queries fail with NotOpen until Open has succeeded, and again after Close. Two
 * free functions at the end turn hex text into bytes and back.
 */
#include "tests/support/MemoryPort.h"

#include <cctype>
#include <stdexcept>

MemoryPort::MemoryPort(std::intptr_t handle, Text name)
    : m_handle(handle), m_name(std::move(name)) {}

void MemoryPort::QueueRead(const ByteBuffer& chunk) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reads.push_back(ReadEvent{chunk, PortStatus{}});
}

void MemoryPort::QueueRead(const Text& bytes) {
    QueueRead(ByteBuffer(bytes.begin(), bytes.end()));
}

void MemoryPort::QueueReadFailure(PortError error, int sysError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Failures share the queue with the chunks, so one queued between two chunks is met exactly
    // between them.
    m_reads.push_back(ReadEvent{ByteBuffer(), PortStatus{error, sysError}});
}

void MemoryPort::FailNextWrites(int count, PortError error, int sysError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces what is left of an earlier call instead of adding to it: 3 and then 1 makes one
    // write fail, not four.
    m_writeFailures = Failures{count, PortStatus{error, sysError}};
}

void MemoryPort::FailNextOpens(int count, PortError error, int sysError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openFailures = Failures{count, PortStatus{error, sysError}};
}

void MemoryPort::SetOutputState(std::uint32_t errors, std::uint32_t pending) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_output.errors = errors;
    m_output.pending = pending;
}

void MemoryPort::SetOutputStateError(PortError error, int sysError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outputStatus = PortStatus{error, sysError};
}

void MemoryPort::SetInputWaitable(std::intptr_t waitable) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inputWaitable = waitable;
}

void MemoryPort::SetWriteHook(std::function<void(const ByteBuffer&)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writeHook = std::move(hook);
}

void MemoryPort::SetJournal(EventLog* journal) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_journal = journal;
}

std::vector<ByteBuffer> MemoryPort::Writes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
}

std::vector<bool> MemoryPort::WriteOutcomes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writeOutcomes;
}

ByteBuffer MemoryPort::WrittenBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    ByteBuffer all;
    for (std::size_t i = 0; i < m_writes.size(); ++i) {
        // m_writes and m_writeOutcomes grow together in Write, so index i means the same attempt
        // in both.
        if (m_writeOutcomes[i]) {
            all.insert(all.end(), m_writes[i].begin(), m_writes[i].end());
        }
    }
    return all;
}

int MemoryPort::OpenCalls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_openCalls;
}

int MemoryPort::CloseCalls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closeCalls;
}

int MemoryPort::ReadCalls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_readCalls;
}

std::size_t MemoryPort::PendingReads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reads.size();
}

// Uses up one scripted failure; the caller must hold m_mutex. With a count of 2, two calls return
// true and set status, and the third returns false and leaves status as it was.
bool MemoryPort::TakeFailure(Failures& f, PortStatus& status) {
    if (f.count <= 0) {
        return false;
    }
    --f.count;
    status = f.status;
    return true;
}

PortStatus MemoryPort::Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_openCalls;
    PortStatus status;
    // A scripted failure returns before m_open is touched, so a port that was already open stays
    // open.
    if (TakeFailure(m_openFailures, status)) {
        return status;
    }
    m_open = true;
    return PortStatus{};
}

bool MemoryPort::IsOpen() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open;
}

std::intptr_t MemoryPort::Handle() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open ? m_handle : -1;
}

PortStatus MemoryPort::ReadAvailable(ByteBuffer& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_readCalls;
    // A read on a closed port is counted but leaves the queue alone, so the script is still there
    // after a later Open.
    if (!m_open) {
        return PortStatus{PortError::NotOpen, 0};
    }
    if (m_reads.empty()) {
        return PortStatus{};
    }
    ReadEvent event = std::move(m_reads.front());
    m_reads.pop_front();
    // Bytes are appended behind what out already holds; a queued failure leaves out unchanged.
    if (event.status.ok()) {
        out.insert(out.end(), event.bytes.begin(), event.bytes.end());
    }
    return event.status;
}

PortStatus MemoryPort::Write(const std::uint8_t* data, std::size_t length) {
    // Copied first, so that the hook, the journal and the record all see the same bytes.
    ByteBuffer bytes(data, data + length);
    std::function<void(const ByteBuffer&)> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The hook is copied under the lock and called after its release. It can therefore call
        // this port's own methods without deadlock, and SetWriteHook may replace it meanwhile.
        hook = m_writeHook;
    }
    if (hook) {
        hook(bytes);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    PortStatus status;
    // Decided after the hook, so a hook that closes the port or calls FailNextWrites changes the
    // outcome of this very write. A write on a closed port does not use up a scripted failure.
    if (!m_open) {
        status = PortStatus{PortError::NotOpen, 0};
    } else {
        TakeFailure(m_writeFailures, status);
    }
    // Must come before the move into m_writes below, which leaves bytes without its content.
    if (m_journal != nullptr) {
        m_journal->Add("write " + HexText(bytes));
    }
    m_writes.push_back(std::move(bytes));
    m_writeOutcomes.push_back(status.ok());
    return status;
}

PortStatus MemoryPort::OutputState(PortOutputState& state) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open) {
        return PortStatus{PortError::NotOpen, 0};
    }
    // A scripted error leaves state unwritten, so the caller keeps whatever it passed in.
    if (!m_outputStatus.ok()) {
        return m_outputStatus;
    }
    state = m_output;
    return PortStatus{};
}

void MemoryPort::Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_closeCalls;
    m_open = false;
}

std::intptr_t MemoryPort::InputWaitable() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inputWaitable;
}

Text MemoryPort::Describe() const {
    // Needs no lock, as m_name is const.
    return m_name;
}

MemoryPort& AttachMemoryPort(CQVRAcqThread& channel, std::intptr_t handle) {
    auto port = std::make_unique<MemoryPort>(handle);
    // Taken before the move: port is null afterwards, while the object itself stays at the same
    // address.
    MemoryPort& ref = *port;
    channel.AttachPort(std::move(port));
    return ref;
}

ByteBuffer HexBytes(const Text& hex) {
    ByteBuffer out;
    // The first digit of a pair waiting for its second, or -1 when none waits. For "1A", high
    // becomes 1, then 1 * 16 + 10 gives 26, which is 0x1A. Spaces are skipped even inside a pair,
    // so "1 A" gives the same byte.
    int high = -1;
    for (char ch : hex) {
        // The character functions are undefined for negative values, which a plain char above 0x7F
        // can have.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (std::isspace(c)) {
            continue;
        }
        if (!std::isxdigit(c)) {
            throw std::invalid_argument("not a hex digit in \"" + hex + "\"");
        }
        const int v = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) {
        throw std::invalid_argument("odd number of hex digits in \"" + hex + "\"");
    }
    return out;
}

Text HexText(const ByteBuffer& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    Text out;
    for (std::uint8_t b : bytes) {
        if (!out.empty()) {
            out += ' ';
        }
        // For 0xAB the high half is 10, giving 'A', and the low half is 11, giving 'B'.
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}
