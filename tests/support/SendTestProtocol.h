// A protocol for the send tests: PrepareCommand and DescribeCommand answer as scripted, and
// every call is recorded. Each object keeps the RTU definition it was created with and reads
// it again in its destructor, so a test can tell whether the definition was already gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "host/ExByteArray.h"
#include "host/Protocol.h"
#include "host/Text.h"

struct SendProtocolScript {
    // What PrepareCommand leaves in the payload (it empties the payload first).
    ByteBuffer preparedPayload{0x01};
    Text preparedText = "PREPARED";
    // What DescribeCommand returns.
    Text description = "DESCRIBED";
    // Called inside PrepareCommand, before the payload is filled.
    std::function<void()> onPrepare;
};

struct SendProtocolRecord {
    int created = 0;
    int destroyed = 0;
    std::vector<int> preparedParams;    // m_nParam of every PrepareCommand call
    std::vector<ByteBuffer> described;  // the payload every DescribeCommand call saw
    // The address read from the definition in each destructor; -1 when the definition had
    // already been freed at that moment.
    std::vector<int> addressAtDestruction;
};

class SendTestProtocol : public CProtocol {
public:
    static constexpr char kName[] = "SENDTEST";

    // Registers kName (again: forgets the script and the record of earlier tests).
    static void Install();
    static SendProtocolScript& Script();
    static SendProtocolRecord& Record();

    // For a test's replacement of operator new and delete: malloc and free, with every
    // release shown to the protocols. Allocation-free and safe at any time of the process.
    static void* Allocate(std::size_t size);
    static void Release(void* p);

    explicit SendTestProtocol(CRTUDef* def);
    ~SendTestProtocol() override;

    Text PrepareCommand(CExByteArray* payload, int param) override;
    Text DescribeCommand(CExByteArray* payload) override;

private:
    static std::atomic<const void*> s_watched;
    static std::atomic<bool> s_watchedFreed;
};
