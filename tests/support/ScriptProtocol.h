// A protocol whose frames have a simple form, for driving the receive step in tests.
//
// A frame is a begin byte, any bytes, and the next end byte ("<abc>" by default). Bytes at
// the head of the input up to the next begin byte are reported as foreign; a begin byte
// without its end byte yet is reported as nothing. It can be told to break the protocol
// contract. Every frame handed to ProcessFrame is recorded. By default it empties its outputs
// before it reports; told to, it appends to them as they are, as a real protocol may, so that
// a step that leaves an output filled shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/ExByteArray.h"
#include "host/Protocol.h"
#include "host/Text.h"

enum class ScriptFault {
    None,
    EmptyFrameInProcess,  // ProcessFrame empties the frame it was handed
    LongRun,              // a foreign run reported as the whole input plus bytes never received
    LongFrame,            // a frame reported with bytes never received behind it
    RunWithFrame,         // a foreign run and the frame behind it reported in the same call
};

struct ScriptForm {
    std::uint8_t begin = '<';
    std::uint8_t end = '>';
    ScriptFault fault = ScriptFault::None;
    bool appendsToOutputs = false;  // reports by appending, without emptying the outputs first
};

// What the protocols of one installed name saw, over all their objects.
struct ScriptRecord {
    std::vector<ByteBuffer> frames;        // every frame handed to ProcessFrame, in order
    std::vector<ByteBuffer> inputs;        // the input of every ExtractFrame call, in order
    std::vector<ByteBuffer> frameOnEntry;  // the frame output as each ExtractFrame call found it
    int created = 0;
    int destroyed = 0;
    // Set when an object was called more often than any sound step would call it; it then
    // reports nothing, so that a step that never ends its loop fails a test instead of hanging.
    bool budgetSpent = false;
};

class ScriptProtocol : public CProtocol {
public:
    // ExtractFrame calls one object answers before it reports nothing for good.
    static constexpr int kCallBudget = 10000;
    // The bytes LongRun and LongFrame add beyond the input.
    static const ByteBuffer kNeverReceived;

    // Registers name with the host's protocol registry (again: replaces its form). The
    // record lives until Reset. At most four names at a time.
    static ScriptRecord& Install(const Text& name, ScriptForm form = {});
    // Unregisters every installed name and forgets the records.
    static void Reset();

    explicit ScriptProtocol(int slot);
    ~ScriptProtocol() override;

    int ExtractFrame(CExByteArray* input, CExByteArray* foreign, CExByteArray* frame) override;
    int ProcessFrame(CExByteArray* frame, CQVRAcqThread* channel) override;

private:
    // Returns the length of the run at the head of in.
    std::size_t ReportForeign(const ByteBuffer& in, CExByteArray* foreign);
    void ReportFrame(const ByteBuffer& in, std::size_t start, CExByteArray* frame);

    int m_slot;
    int m_calls = 0;
};

// Bytes of a text, for writing fixtures as strings.
ByteBuffer BytesOf(const Text& text);
// The bytes an array holds.
ByteBuffer BytesOf(const CExByteArray& array);
