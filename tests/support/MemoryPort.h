// An in-memory serial port: what a test scripts comes back from reads, every write is kept.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "host/AcqThread.h"
#include "host/SerialPort.h"
#include "host/Text.h"
#include "tests/support/EventLog.h"

class MemoryPort : public ISerialPort {
public:
    explicit MemoryPort(std::intptr_t handle = 7, Text name = "mem0");

    // ---- Scripting ----
    // One read delivers one queued chunk (or one queued failure); with none queued a read
    // succeeds with no bytes.
    void QueueRead(const ByteBuffer& chunk);
    void QueueRead(const Text& bytes);
    void QueueReadFailure(PortError error, int sysError = 0);
    // The next count writes fail with that error (and are still recorded as attempts).
    void FailNextWrites(int count, PortError error = PortError::Io, int sysError = 0);
    // The next count opens fail with that error.
    void FailNextOpens(int count, PortError error = PortError::NotFound, int sysError = 0);
    void SetOutputState(std::uint32_t errors, std::uint32_t pending);
    // Every OutputState call fails with that error until set back to PortError::None.
    void SetOutputStateError(PortError error, int sysError = 0);
    void SetInputWaitable(std::intptr_t waitable);
    // Called inside Write, before the result is decided, without the port's lock held: a test
    // may block a send pass there.
    void SetWriteHook(std::function<void(const ByteBuffer&)> hook);
    // Also enters every write attempt into journal as "write <hex bytes>" (HexText), after
    // the write hook ran. Null: none.
    void SetJournal(EventLog* journal);

    // ---- What happened ----
    // Every write attempt, each as its own buffer, in order; failed ones included.
    std::vector<ByteBuffer> Writes() const;
    // Whether each write attempt of Writes() succeeded.
    std::vector<bool> WriteOutcomes() const;
    // The bytes of the successful writes, run together.
    ByteBuffer WrittenBytes() const;
    int OpenCalls() const;
    int CloseCalls() const;
    int ReadCalls() const;
    std::size_t PendingReads() const;

    // ---- ISerialPort ----
    PortStatus Open() override;
    bool IsOpen() const override;
    std::intptr_t Handle() const override;
    PortStatus ReadAvailable(ByteBuffer& out) override;
    PortStatus Write(const std::uint8_t* data, std::size_t length) override;
    PortStatus OutputState(PortOutputState& state) override;
    void Close() override;
    std::intptr_t InputWaitable() override;
    Text Describe() const override;

private:
    struct ReadEvent {
        ByteBuffer bytes;
        PortStatus status;
    };
    struct Failures {
        int count = 0;
        PortStatus status;
    };
    static bool TakeFailure(Failures& f, PortStatus& status);

    mutable std::mutex m_mutex;
    const std::intptr_t m_handle;
    const Text m_name;
    bool m_open = false;
    std::deque<ReadEvent> m_reads;
    Failures m_writeFailures;
    Failures m_openFailures;
    PortOutputState m_output;
    PortStatus m_outputStatus;
    std::intptr_t m_inputWaitable = -1;
    std::function<void(const ByteBuffer&)> m_writeHook;
    EventLog* m_journal = nullptr;
    std::vector<ByteBuffer> m_writes;
    std::vector<bool> m_writeOutcomes;
    int m_openCalls = 0;
    int m_closeCalls = 0;
    int m_readCalls = 0;
};

// Gives the channel a new memory port and returns it (owned by the channel).
MemoryPort& AttachMemoryPort(CQVRAcqThread& channel, std::intptr_t handle = 7);

// Bytes from a text of hex pairs, spaces allowed: "10 01 AB".
ByteBuffer HexBytes(const Text& hex);
// Upper-case hex pairs separated by spaces: "10 01 AB".
Text HexText(const ByteBuffer& bytes);
