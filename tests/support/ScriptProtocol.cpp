/*
 * Splits scripted input into foreign runs and frames, and records what it was called with. Install
 * puts a form and an empty record into one of a fixed set of static slots and registers that
 * slot's factory; the objects the factory makes hold just the slot number and look the form and
 * record up on each call. All objects of one name therefore share a record, while the call budget
 * is counted per object. ExtractFrame leaves its input as it is, so the caller has to remove what
 * was reported.
 */
#include "tests/support/ScriptProtocol.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kSlots = 4;

struct Slot {
    bool used = false;
    Text name;
    ScriptForm form;
    ScriptRecord record;
};

std::array<Slot, kSlots>& Slots() {
    static std::array<Slot, kSlots> slots;
    return slots;
}

// The registry takes plain function pointers, so each slot has a factory of its own.
template <int N>
CProtocol* MakeScriptProtocol(CRTUDef*) {
    return new ScriptProtocol(N);
}

constexpr ProtocolFactory kFactories[kSlots] = {MakeScriptProtocol<0>, MakeScriptProtocol<1>,
                                                MakeScriptProtocol<2>, MakeScriptProtocol<3>};

// The name is looked for among all used slots before a free one is taken, so installing a name
// again reuses its slot and factory. A fifth name aborts the process.
int FindSlot(const Text& name) {
    auto& slots = Slots();
    for (int i = 0; i < kSlots; ++i) {
        if (slots[i].used && slots[i].name == name) {
            return i;
        }
    }
    for (int i = 0; i < kSlots; ++i) {
        if (!slots[i].used) {
            return i;
        }
    }
    std::fprintf(stderr, "ScriptProtocol: more than %d names installed\n", kSlots);
    std::abort();
}

void Put(CExByteArray* array, const ByteBuffer& bytes, const ScriptForm& form) {
    if (!form.appendsToOutputs) {
        array->RemoveAll();
    }
    array->Add(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace

const ByteBuffer ScriptProtocol::kNeverReceived = {'#', '#', '#', '#'};

ScriptRecord& ScriptProtocol::Install(const Text& name, ScriptForm form) {
    const int i = FindSlot(name);
    Slot& slot = Slots()[i];
    slot.used = true;
    slot.name = name;
    slot.form = form;
    // Cleared in place: a reference from an earlier Install of this name stays valid but now shows
    // the new, empty record.
    slot.record = ScriptRecord{};
    RegisterProtocol(name, kFactories[i]);
    return slot.record;
}

void ScriptProtocol::Reset() {
    for (Slot& slot : Slots()) {
        if (slot.used) {
            UnregisterProtocol(slot.name);
        }
        // Objects should be destroyed before this, since their destructors still count into the
        // slot by its number.
        slot = Slot{};
    }
}

ScriptProtocol::ScriptProtocol(int slot) : m_slot(slot) {
    ++Slots()[m_slot].record.created;
}

ScriptProtocol::~ScriptProtocol() {
    ++Slots()[m_slot].record.destroyed;
}

int ScriptProtocol::ExtractFrame(CExByteArray* input, CExByteArray* foreign, CExByteArray* frame) {
    Slot& slot = Slots()[m_slot];
    // Call 10000 is still answered, call 10001 is not. From then on both outputs are emptied, even
    // for a form that appends, and the input is no longer recorded.
    if (++m_calls > kCallBudget) {
        slot.record.budgetSpent = true;
        foreign->RemoveAll();
        frame->RemoveAll();
        return 0;
    }
    const ByteBuffer in = BytesOf(*input);
    slot.record.inputs.push_back(in);
    // Recorded before the outputs are emptied, otherwise leftovers from the caller would not show.
    slot.record.frameOnEntry.push_back(BytesOf(*frame));
    if (!slot.form.appendsToOutputs) {
        foreign->RemoveAll();
        frame->RemoveAll();
    }
    if (in.empty()) {
        return 0;
    }
    // With the default form, "xy<abc>" reports "xy" as foreign, and the frame follows once the
    // caller has removed those two bytes.
    if (in.front() != slot.form.begin) {
        const std::size_t run = ReportForeign(in, foreign);
        // Without a begin byte the run covers the whole input, and ReportFrame would then start
        // past its end.
        if (slot.form.fault == ScriptFault::RunWithFrame && run < in.size()) {
            ReportFrame(in, run, frame);
        }
    } else {
        ReportFrame(in, 0, frame);
    }
    // Also returned for a frame still lacking its end byte, so 1 does not mean that something was
    // reported.
    return 1;
}

int ScriptProtocol::ProcessFrame(CExByteArray* frame, CQVRAcqThread*) {
    Slot& slot = Slots()[m_slot];
    slot.record.frames.push_back(BytesOf(*frame));
    if (slot.form.fault == ScriptFault::EmptyFrameInProcess) {
        frame->RemoveAll();
    }
    return 1;
}

std::size_t ScriptProtocol::ReportForeign(const ByteBuffer& in, CExByteArray* foreign) {
    const ScriptForm& form = Slots()[m_slot].form;
    if (form.fault == ScriptFault::LongRun) {
        ByteBuffer run = in;
        run.insert(run.end(), kNeverReceived.begin(), kNeverReceived.end());
        Put(foreign, run, form);
        // The added bytes are not counted: for 3 bytes of input, 7 are reported and 3 returned.
        return in.size();
    }
    const auto runEnd = std::find(in.begin(), in.end(), form.begin);
    Put(foreign, ByteBuffer(in.begin(), runEnd), form);
    return static_cast<std::size_t>(runEnd - in.begin());
}

void ScriptProtocol::ReportFrame(const ByteBuffer& in, std::size_t start, CExByteArray* frame) {
    const ScriptForm& form = Slots()[m_slot].form;
    const auto first = in.begin() + static_cast<std::ptrdiff_t>(start);
    // Starts behind the begin byte, so a form with equal begin and end bytes does not match its
    // own start.
    const auto endByte = std::find(first + 1, in.end(), form.end);
    if (endByte == in.end()) {
        return;  // the frame has not wholly arrived yet
    }
    ByteBuffer bytes(first, endByte + 1);
    if (form.fault == ScriptFault::LongFrame) {
        bytes.insert(bytes.end(), kNeverReceived.begin(), kNeverReceived.end());
    }
    Put(frame, bytes, form);
}

ByteBuffer BytesOf(const Text& text) {
    return ByteBuffer(text.begin(), text.end());
}

ByteBuffer BytesOf(const CExByteArray& array) {
    if (array.GetSize() <= 0) {
        return {};
    }
    return ByteBuffer(array.GetData(), array.GetData() + array.GetSize());
}
