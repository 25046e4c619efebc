// The receive path of the channel under any series of receives and any protocol behaviour.
//
// The input is read as one script, front to back:
//   byte 0        the channel's protocols: bits 0-2 how many (0 to 4), bit 3 puts a name the
//                 host cannot create among them;
//   per step      2 bytes: the receive (length = first byte * 8; second byte bit 0: the read
//                 fails, bit 1: the next reopen fails);
//   per ExtractFrame call  2 bytes: what the protocol reports (see Answer) and its length.
// When the script runs out the protocols report nothing and the steps stop.
//
// The received bytes are a fixed pseudo-random sequence, so each byte stands for its place in
// the stream. A shadow of the buffer holds those places; from what the protocols reported it
// follows where every byte must be. Checked after every call and every step:
// - each ExtractFrame input and each frame handed to ProcessFrame are the bytes the shadow
//   says, in arrival order; no turn ends with bytes neither handed on nor taken;
// - m_RecvBuf is the shadow's bytes and holds at most 1000 after every step;
// - every received byte was handed to ProcessFrame, is still buffered or was dropped by the
//   cap, exactly once; nothing else ever enters the buffer;
// - every protocol object is deleted in its step, and none is created in a step that did not
//   receive.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "host/CommChannel.h"
#include "host/ExByteArray.h"
#include "host/HostStore.h"
#include "host/Protocol.h"
#include "host/SerialPort.h"
#include "host/Text.h"
#include "plugin/GPRS_SERIALAcq.h"
#include "tests/support/MemoryPort.h"

namespace {

const Text kChannelName = "GPRS-5";
const Text kChannelType = "GPRS_SERIAL";
constexpr int kChannelPort = 5;
constexpr std::size_t kCap = 1000;
constexpr int kProtocolNames = 4;
constexpr std::uint8_t kNeverReceived = 0xEE;

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "receive path invariant broken: %s\n", what);
        std::abort();
    }
}

// The byte received at a place in the stream.
std::uint8_t ByteAt(std::size_t place) {
    std::uint64_t x = place * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    return static_cast<std::uint8_t>(x >> 21);
}

bool Holds(const std::uint8_t* data, int size, const std::deque<std::size_t>& places) {
    if (size < 0 || static_cast<std::size_t>(size) != places.size()) {
        return false;
    }
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (data[i] != ByteAt(places[i])) {
            return false;
        }
    }
    return true;
}

class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool Left() const { return m_pos < m_size; }
    std::uint8_t Next() { return m_pos < m_size ? m_data[m_pos++] : 0; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

struct Receive {
    bool fails = false;
    std::size_t first = 0;  // place of its first byte
    std::size_t count = 0;
};

// What one run knows: the shadow of m_RecvBuf and of the current protocol's working copy.
struct Shadow {
    explicit Shadow(Script& s) : script(s) {}
    Script& script;
    MemoryPort* port = nullptr;
    std::deque<Receive> queued;  // receives queued on the port, not yet read
    int readsSeen = 0;
    std::size_t received = 0;  // bytes read so far
    std::size_t handed = 0;
    std::size_t dropped = 0;
    std::deque<std::size_t> buffer;
    std::deque<std::size_t> work;
    bool inTurn = false;
    bool turnOver = false;
    std::deque<std::size_t> pendingFrame;  // what ProcessFrame must be handed next
    int created = 0;
    int destroyed = 0;
    int createdBefore = 0;  // created when the current step began

    // Takes in the reads the port has served since last looked.
    void TakeReads() {
        while (readsSeen < port->ReadCalls()) {
            Require(!queued.empty(), "a read that was never queued");
            const Receive r = queued.front();
            queued.pop_front();
            ++readsSeen;
            if (!r.fails) {
                for (std::size_t i = 0; i < r.count; ++i) {
                    buffer.push_back(r.first + i);
                }
                received += r.count;
            }
        }
    }
};

Shadow* g_shadow = nullptr;

// One ExtractFrame answer from two script bytes.
//   kind byte: bits 0-1 what (0 nothing, 1 foreign run, 2 frame, 3 run and frame together),
//              bit 2 ProcessFrame empties the frame, bits 4-7 the frame length of kind 3
//              (0: everything behind the run);
//   length byte: bit 7 clear: the length itself (0 to 127); bit 7 set: the input's length
//              plus the low bits, so 0x80 is the whole input and more is longer than it.
struct Answer {
    int what = 0;
    bool emptyInProcess = false;
    std::size_t length = 0;
    std::size_t frameBehindRun = 0;
};

Answer ReadAnswer(Script& script, std::size_t inputLength) {
    if (!script.Left()) {
        return {};
    }
    const std::uint8_t kind = script.Next();
    const std::uint8_t len = script.Next();
    Answer a;
    a.what = kind & 0x03;
    a.emptyInProcess = (kind & 0x04) != 0;
    a.length = (len & 0x80) != 0 ? inputLength + (len & 0x7F) : len;
    a.frameBehindRun = kind >> 4;
    return a;
}

// Copies count bytes from the head of input at offset on, padded with bytes that never
// arrived where count runs past the input.
void Report(const CExByteArray& input, std::size_t from, std::size_t count, CExByteArray& out) {
    std::vector<std::uint8_t> bytes(count, kNeverReceived);
    const auto size = static_cast<std::size_t>(input.GetSize());
    for (std::size_t i = 0; i < count && from + i < size; ++i) {
        bytes[i] = input.GetData()[from + i];
    }
    out.Add(bytes.data(), static_cast<int>(bytes.size()));
}

std::deque<std::size_t> TakeHead(std::deque<std::size_t>& from, std::size_t count) {
    const std::size_t n = std::min(count, from.size());
    std::deque<std::size_t> head(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
    from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
    return head;
}

class FuzzProtocol : public CProtocol {
public:
    FuzzProtocol() {
        Shadow& s = *g_shadow;
        s.TakeReads();
        ++s.created;
        // The turn begins: the buffer moves into the working copy.
        s.work = s.buffer;
        s.buffer.clear();
        s.inTurn = true;
        s.turnOver = false;
    }
    ~FuzzProtocol() override {
        Shadow& s = *g_shadow;
        ++s.destroyed;
        Require(s.work.empty(), "a turn ended with bytes neither taken nor handed on");
        s.inTurn = false;
    }

    int ExtractFrame(CExByteArray* input, CExByteArray* foreign, CExByteArray* frame) override {
        Shadow& s = *g_shadow;
        Require(s.inTurn && !s.turnOver, "ExtractFrame called after the turn handed all on");
        Require(s.pendingFrame.empty(), "a frame was reported but never handed to ProcessFrame");
        Require(Holds(input->GetData(), input->GetSize(), s.work),
                "ExtractFrame input is not the unconsumed bytes in arrival order");
        foreign->RemoveAll();
        frame->RemoveAll();
        const std::size_t size = s.work.size();
        m_answer = ReadAnswer(s.script, size);
        std::size_t run = m_answer.what == 1 || m_answer.what == 3 ? m_answer.length : 0;
        std::size_t frameLength = m_answer.what == 2 ? m_answer.length : 0;
        if (m_answer.what == 3) {
            frameLength = m_answer.frameBehindRun != 0 ? m_answer.frameBehindRun
                                                       : (size > run ? size - run : 0);
        }
        if (run > 0) {
            Report(*input, 0, run, *foreign);
            // A run longer than the input hands on only what arrived.
            const std::deque<std::size_t> head = TakeHead(s.work, run);
            s.buffer.insert(s.buffer.end(), head.begin(), head.end());
            if (frameLength > 0) {
                Report(*input, run, frameLength, *frame);  // waits; cleared by the next call
            }
        } else if (frameLength > 0) {
            Report(*input, 0, frameLength, *frame);
            s.pendingFrame = TakeHead(s.work, frameLength);
            s.handed += s.pendingFrame.size();
        } else {
            s.buffer.insert(s.buffer.end(), s.work.begin(), s.work.end());
            s.work.clear();
            s.turnOver = true;
        }
        return 1;
    }

    int ProcessFrame(CExByteArray* frame, CQVRAcqThread*) override {
        Shadow& s = *g_shadow;
        Require(!s.pendingFrame.empty(), "ProcessFrame without a reported frame");
        const std::size_t real = s.pendingFrame.size();
        Require(frame->GetSize() >= 0 && static_cast<std::size_t>(frame->GetSize()) >= real,
                "ProcessFrame handed a shorter frame than reported");
        Require(Holds(frame->GetData(), static_cast<int>(real), s.pendingFrame),
                "ProcessFrame handed bytes other than the head of the input");
        s.pendingFrame.clear();
        if (m_answer.emptyInProcess) {
            frame->RemoveAll();
        }
        return 1;
    }

private:
    Answer m_answer;
};

template <int N>
CProtocol* MakeFuzzProtocol(CRTUDef*) {
    return new FuzzProtocol();
}

constexpr ProtocolFactory kFactories[kProtocolNames] = {MakeFuzzProtocol<0>, MakeFuzzProtocol<1>,
                                                        MakeFuzzProtocol<2>, MakeFuzzProtocol<3>};

// The channel with its send passes reduced to a count: only the receive path is under test.
class ReceivingChannel : public CGPRS_SERIALAcq {
public:
    ReceivingChannel() : CGPRS_SERIALAcq(nullptr) {}
    void SendCommandsDirect() override {}
    void SendCommandsOfDial() override {}
};

void SetUpHost() {
    CCommChannel record;
    record.m_strName = kChannelName;
    record.m_strType = kChannelType;
    record.m_nPort = kChannelPort;
    HostStore::Instance().PutChannel(record);
    for (int i = 0; i < kProtocolNames; ++i) {
        RegisterProtocol("FZ" + std::to_string(i), kFactories[i]);
    }
}

StringList ProtocolList(std::uint8_t setup) {
    StringList names;
    const int count = std::min(setup & 0x07, kProtocolNames);
    for (int i = 0; i < count; ++i) {
        names.push_back("FZ" + std::to_string(i));
    }
    if ((setup & 0x08) != 0) {
        names.insert(names.begin() + (count / 2), "NO-SUCH-PROTOCOL");
    }
    return names;
}

void QueueReceive(Shadow& s, MemoryPort& port) {
    Receive r;
    r.count = std::size_t{s.script.Next()} * 8;
    const std::uint8_t flags = s.script.Next();
    r.fails = (flags & 0x01) != 0;
    if ((flags & 0x02) != 0) {
        port.FailNextOpens(1);
    }
    std::size_t next = s.received;
    for (const Receive& q : s.queued) {
        next += q.fails ? 0 : q.count;
    }
    r.first = next;
    if (r.fails) {
        port.QueueReadFailure(PortError::Io);
    } else {
        ByteBuffer bytes(r.count);
        for (std::size_t i = 0; i < r.count; ++i) {
            bytes[i] = ByteAt(r.first + i);
        }
        port.QueueRead(bytes);
    }
    s.queued.push_back(r);
}

void CheckAfterStep(Shadow& s, const ReceivingChannel& channel, int turnsExpected) {
    s.TakeReads();
    Require(!s.inTurn && s.pendingFrame.empty(), "a step ended inside a protocol's turn");
    Require(s.created == s.destroyed, "a protocol object outlived its step");
    Require(s.created - s.createdBefore == turnsExpected,
            "not one turn per known protocol in a step that received, or one without");
    if (s.buffer.size() > kCap) {
        s.dropped += TakeHead(s.buffer, s.buffer.size() - kCap).size();
    }
    Require(channel.m_RecvBuf.GetSize() <= static_cast<int>(kCap), "buffer over 1000 bytes");
    Require(Holds(channel.m_RecvBuf.GetData(), channel.m_RecvBuf.GetSize(), s.buffer),
            "buffer is not the unconsumed bytes, newest kept, in arrival order");
    Require(s.handed + s.buffer.size() + s.dropped == s.received,
            "received bytes neither handed, buffered nor dropped");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetUpHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    Script script(data, size);
    Shadow shadow(script);
    g_shadow = &shadow;
    const std::uint8_t setup = script.Next();
    HostStore::Instance().SetChannelProtocols(kChannelName, ProtocolList(setup));
    const int knownProtocols = std::min(setup & 0x07, kProtocolNames);
    {
        ReceivingChannel channel;
        MemoryPort& port = AttachMemoryPort(channel);
        shadow.port = &port;
        channel.SetReopenIntervalMs(0);
        channel.m_nPort = kChannelPort;
        channel.m_strType = kChannelType;
        while (script.Left()) {
            QueueReceive(shadow, port);
            const int readsBefore = port.ReadCalls();
            const bool readSucceeds = !shadow.queued.front().fails;
            shadow.createdBefore = shadow.created;
            channel.SingleStep();
            const bool received = port.ReadCalls() > readsBefore && readSucceeds;
            CheckAfterStep(shadow, channel, received ? knownProtocols : 0);
        }
        shadow.port = nullptr;
    }
    g_shadow = nullptr;
    return 0;
}
