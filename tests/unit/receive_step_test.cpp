// The acquisition step: receive into the buffer, offer it to the channel's protocols in turn,
// cap it at the newest 1000 bytes, then run the send pass of the channel's mode.
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <vector>

#include "host/CommChannel.h"
#include "host/HostStore.h"
#include "host/SerialPort.h"
#include "host/Text.h"
#include "plugin/GPRS_SERIALAcq.h"
#include "tests/support/CaseName.h"
#include "tests/support/MemoryPort.h"
#include "tests/support/ScriptProtocol.h"
#include "tests/support/StoreReset.h"

namespace {

// The channel object is given just the type and port; this name stands in the host record, and the
// protocol list is stored under it. A step therefore needs the record to get from the channel to
// its protocols.
const Text kChannelName = "GPRS-3";
const Text kChannelType = "GPRS_SERIAL";
constexpr int kChannelPort = 3;

// The channel with its send passes counted instead of run.
class CountingChannel : public CGPRS_SERIALAcq {
public:
    CountingChannel() : CGPRS_SERIALAcq(nullptr) {}
    // Both overrides replace the real send passes, so a test can tell which mode was chosen and
    // how often without any command being written to the port.
    void SendCommandsDirect() override { ++directPasses; }
    void SendCommandsOfDial() override { ++dialPasses; }
    int directPasses = 0;
    int dialPasses = 0;
};

class ReceiveStep : public ::testing::Test {
protected:
    ReceiveStep() : port(AttachMemoryPort(channel)) {
        // With no wait between open attempts, a step that follows a failed open can retry at once;
        // the closed-port test depends on it.
        channel.SetReopenIntervalMs(0);
        channel.m_nPort = kChannelPort;
        channel.m_strType = kChannelType;
        CCommChannel record;
        record.m_strName = kChannelName;
        record.m_strType = kChannelType;
        record.m_nPort = kChannelPort;
        HostStore::Instance().PutChannel(record);
    }
    // Runs before the members are destroyed and clears the installed scripts, so no protocol of
    // one test is found by the next.
    ~ReceiveStep() override { ScriptProtocol::Reset(); }

    void UseProtocols(const StringList& names) {
        HostStore::Instance().SetChannelProtocols(kChannelName, names);
    }
    void Seed(const Text& bytes) {
        // The temporary from BytesOf lives until the whole statement ends, so its data pointer
        // stays valid during Add.
        channel.m_RecvBuf.Add(BytesOf(bytes).data(), static_cast<int>(bytes.size()));
    }
    ByteBuffer Buffer() const { return BytesOf(channel.m_RecvBuf); }
    int Passes() const { return channel.directPasses + channel.dialPasses; }

    StoreReset reset;
    // The order of these members matters: port is bound by attaching to channel, so channel must
    // be constructed first, and reset comes before both so that the store is prepared before the
    // constructor body fills it.
    CountingChannel channel;
    MemoryPort& port;
};

// Distinct bytes in arrival order, so a kept tail can be told from any other.
ByteBuffer Numbered(std::size_t from, std::size_t count) {
    ByteBuffer bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Values repeat every 251 bytes, a period that divides neither 1000 nor 256, so a tail
        // that starts one byte off differs at once. For example, Numbered(1, 1000) begins with 1,
        // and Numbered(0, 1000) with 0.
        bytes[i] = static_cast<std::uint8_t>((from + i) % 251);
    }
    return bytes;
}

std::vector<ByteBuffer> Frames(std::initializer_list<const char*> texts) {
    std::vector<ByteBuffer> frames;
    for (const char* t : texts) {
        frames.push_back(BytesOf(Text(t)));
    }
    return frames;
}

// ---- The cap ----

struct CapCase {
    std::vector<std::size_t> chunks;  // bytes received per step
    std::size_t kept;                 // bytes in the buffer after the last step
};

// "Chunks_400_400_400": the bytes received in each step.
std::string NameOf(const CapCase& c) {
    std::string name = "Chunks";
    for (std::size_t n : c.chunks) {
        name += "_" + std::to_string(n);
    }
    return name;
}

// GoogleTest finds this by argument-dependent lookup and prints the readable name in failure
// messages in place of raw bytes.
void PrintTo(const CapCase& c, std::ostream* os) {
    *os << NameOf(c);
}

class ReceiveCap : public ReceiveStep, public ::testing::WithParamInterface<CapCase> {};

TEST_P(ReceiveCap, KeepsTheNewestThousandBytesWithoutProtocols) {
    std::size_t total = 0;
    for (std::size_t n : GetParam().chunks) {
        // The running total continues the numbering across steps, so the chunks form one unbroken
        // stream.
        port.QueueRead(Numbered(total, n));
        total += n;
        channel.SingleStep();
    }
    const std::size_t kept = GetParam().kept;
    // With chunks of 400, 400 and 400 the total is 1200 and 1000 bytes are kept, so the buffer
    // must equal Numbered(200, 1000): the oldest 200 bytes are gone and the order is unchanged.
    EXPECT_EQ(Buffer(), Numbered(total - kept, kept));
    EXPECT_EQ(channel.directPasses, static_cast<int>(GetParam().chunks.size()));
}

// The sizes sit just below, at and just above the cap, then far above it in one receive. The last
// two cases pass it by accumulation; with 1000 and 1 a single old byte has to go.
INSTANTIATE_TEST_SUITE_P(Sizes, ReceiveCap,
                         ::testing::Values(CapCase{{999}, 999}, CapCase{{1000}, 1000},
                                           CapCase{{1001}, 1000}, CapCase{{2500}, 1000},
                                           CapCase{{400, 400, 400}, 1000},
                                           CapCase{{1000, 1}, 1000}),
                         [](const ::testing::TestParamInfo<CapCase>& info) {
                             return NameOf(info.param);
                         });

// ---- Protocols ----

TEST_F(ReceiveStep, HalfAFrameWaitsAndIsOfferedWholeOnceComplete) {
    ScriptRecord& a = ScriptProtocol::Install("A");
    UseProtocols({"A"});
    port.QueueRead("<ab");
    channel.SingleStep();
    // An unfinished frame is neither handed over nor dropped; its bytes stay in the buffer for the
    // next step.
    EXPECT_TRUE(a.frames.empty());
    EXPECT_EQ(Buffer(), BytesOf(Text("<ab")));

    port.QueueRead("c>");
    channel.SingleStep();
    EXPECT_EQ(a.frames, Frames({"<abc>"}));
    // The second step offers the old and the new bytes joined, not just the newly received "c>".
    EXPECT_EQ(a.inputs.back(), BytesOf(Text("<abc>")));
    EXPECT_TRUE(Buffer().empty());
    EXPECT_EQ(channel.directPasses, 2);
}

TEST_F(ReceiveStep, GarbageInFrontStaysUntilTheCapDropsIt) {
    ScriptRecord& a = ScriptProtocol::Install("A");
    UseProtocols({"A"});
    port.QueueRead("xy<a>");
    channel.SingleStep();
    EXPECT_EQ(a.frames, Frames({"<a>"}));
    // The bytes before the frame are set aside while the frame is taken, and are back in the
    // buffer when the step ends.
    EXPECT_EQ(Buffer(), BytesOf(Text("xy")));

    port.QueueRead("<b>");
    channel.SingleStep();
    EXPECT_EQ(a.frames, Frames({"<a>", "<b>"}));
    EXPECT_EQ(Buffer(), BytesOf(Text("xy")));

    // 999 more unconsumed bytes make 1001: only the oldest, 'x', goes.
    port.QueueRead(Text(999, 'z'));
    channel.SingleStep();
    EXPECT_EQ(Buffer(), BytesOf("y" + Text(999, 'z')));
}

TEST_F(ReceiveStep, SecondProtocolSeesWhatTheFirstLeftInArrivalOrder) {
    ScriptRecord& a = ScriptProtocol::Install("A", ScriptForm{'<', '>'});
    ScriptRecord& b = ScriptProtocol::Install("B", ScriptForm{'[', ']'});
    UseProtocols({"A", "B"});
    port.QueueRead("[x]<a>[y]<b");
    channel.SingleStep();

    EXPECT_EQ(a.frames, Frames({"<a>"}));
    ASSERT_FALSE(b.inputs.empty());
    // A removes "<a>" from "[x]<a>[y]<b", and what it skipped goes on in arrival order. Had the
    // step put A's foreign bytes behind the unfinished tail, B would see "<b" ahead of its own
    // frames.
    EXPECT_EQ(b.inputs.front(), BytesOf(Text("[x][y]<b")));
    EXPECT_EQ(b.frames, Frames({"[x]", "[y]"}));
    EXPECT_EQ(Buffer(), BytesOf(Text("<b")));
    // Each protocol object lives for its turn only.
    EXPECT_EQ(a.created, 1);
    EXPECT_EQ(a.destroyed, 1);
    EXPECT_EQ(b.created, 1);
    EXPECT_EQ(b.destroyed, 1);

    // The tail is offered to both again next step, first to A, which completes its frame.
    port.QueueRead(">");
    channel.SingleStep();
    // The kept "<b" plus the new ">" makes a whole frame for A, although B had the same bytes last
    // in the step before.
    EXPECT_EQ(a.frames, Frames({"<a>", "<b>"}));
    EXPECT_TRUE(Buffer().empty());
}

TEST_F(ReceiveStep, RunAndFrameInOneCallHandlesOnlyTheRunInThatPass) {
    // This script reports a foreign run and the frame behind it in the same call. The step must
    // act on the run alone and get the frame from the next call.
    ScriptRecord& a = ScriptProtocol::Install("A", ScriptForm{'<', '>', ScriptFault::RunWithFrame});
    UseProtocols({"A"});
    port.QueueRead("gg<a>h");
    channel.SingleStep();

    EXPECT_EQ(a.frames, Frames({"<a>"}));
    EXPECT_EQ(Buffer(), BytesOf(Text("ggh")));
    // The frame reported beside the run was still in the frame output at the next call.
    ASSERT_GE(a.frameOnEntry.size(), 2u);
    // Trace for "gg<a>h": the first call starts with an empty frame output and reports "gg"
    // together with "<a>". The step sets "gg" aside and calls again with "<a>h", which is when the
    // frame is handled, once.
    EXPECT_TRUE(a.frameOnEntry[0].empty());
    EXPECT_EQ(a.frameOnEntry[1], BytesOf(Text("<a>")));
    EXPECT_EQ(a.inputs[1], BytesOf(Text("<a>h")));
}

TEST_F(ReceiveStep, UnknownProtocolNameIsSkippedAndTheBufferGoesOnUnchanged) {
    ScriptRecord& a = ScriptProtocol::Install("A");
    UseProtocols({"NO-SUCH-PROTOCOL", "A"});
    port.QueueRead("x<a>");
    channel.SingleStep();
    // Must be an ASSERT, since front() on an empty vector is undefined.
    ASSERT_FALSE(a.inputs.empty());
    EXPECT_EQ(a.inputs.front(), BytesOf(Text("x<a>")));
    EXPECT_EQ(a.frames, Frames({"<a>"}));
    EXPECT_EQ(Buffer(), BytesOf(Text("x")));
    EXPECT_EQ(channel.directPasses, 1);
}

TEST_F(ReceiveStep, ProtocolListIsLookedUpAfreshEveryStep) {
    ScriptRecord& a = ScriptProtocol::Install("A");
    port.QueueRead("<a>");
    channel.SingleStep();
    // No list has been stored for the channel yet, so "<a>" just waits in the buffer. The second
    // step receives nothing new and still takes it, as the list is read again.
    EXPECT_TRUE(a.frames.empty());

    UseProtocols({"A"});
    channel.SingleStep();
    EXPECT_EQ(a.frames, Frames({"<a>"}));
    EXPECT_TRUE(Buffer().empty());
}

// The cap comes after the protocols: a frame at the head of a receive longer than the cap is
// still handed to them, and only the unconsumed bytes behind it are cut to the newest 1000.
TEST_F(ReceiveStep, FrameAtTheHeadOfAReceiveLongerThanTheCapIsTakenFirst) {
    ScriptRecord& a = ScriptProtocol::Install("A");
    UseProtocols({"A"});
    // The receive is 1203 bytes long. Cutting it to 1000 before the protocols ran would drop the
    // oldest 203, and "<a>" with them; taking the frame first leaves 1200 to cut.
    port.QueueRead("<a>" + Text(1200, 'z'));
    channel.SingleStep();
    EXPECT_EQ(a.frames, Frames({"<a>"}));
    EXPECT_EQ(Buffer(), BytesOf(Text(1000, 'z')));
}

// A protocol that appends to its outputs, as a real one may, finds them empty at every call:
// the step empties each output once it has dealt with it.
struct AppendingCase {
    const char* name;
    const char* received;
    std::vector<ByteBuffer> frames;
    // What must remain in the buffer: foreign bytes and any unfinished frame, joined in arrival
    // order.
    const char* left;
};

void PrintTo(const AppendingCase& c, std::ostream* os) {
    *os << c.name;
}

class AppendingProtocol : public ReceiveStep,
                          public ::testing::WithParamInterface<AppendingCase> {};

TEST_P(AppendingProtocol, GetsEachFrameAloneAndLeavesTheRest) {
    const AppendingCase& c = GetParam();
    ScriptForm form;
    form.appendsToOutputs = true;
    ScriptRecord& a = ScriptProtocol::Install("A", form);
    UseProtocols({"A"});
    port.QueueRead(c.received);
    channel.SingleStep();
    EXPECT_EQ(a.frames, c.frames);
    EXPECT_EQ(Buffer(), BytesOf(Text(c.left)));
    // Had an output kept its old content, an appending protocol would deliver "<a><bc>" as its
    // second frame in the first case.
    for (const ByteBuffer& onEntry : a.frameOnEntry) {
        EXPECT_TRUE(onEntry.empty()) << "the frame output was not emptied";
    }
}

// The cases vary what surrounds a frame. In "x<a>yy<b>z" the foreign pieces x, yy and z are set
// aside one after another and must come back as "xyyz".
INSTANTIATE_TEST_SUITE_P(
    Inputs, AppendingProtocol,
    ::testing::Values(AppendingCase{"TwoFrames", "<a><bc>", Frames({"<a>", "<bc>"}), ""},
                      AppendingCase{"ForeignBetweenFrames", "x<a>yy<b>z", Frames({"<a>", "<b>"}),
                                    "xyyz"},
                      AppendingCase{"FrameBehindForeign", "xx<a>", Frames({"<a>"}), "xx"},
                      AppendingCase{"HalfFrameBehindFrame", "<a><b", Frames({"<a>"}), "<b"}),
    NameOfCase());

// ---- Receive results, port, channel record ----

TEST_F(ReceiveStep, ReceiveWithoutNewBytesStillRunsProtocolsAndSends) {
    ScriptRecord& a = ScriptProtocol::Install("A");
    UseProtocols({"A"});
    Seed("<t>");  // put there between steps, as the test-data injector does
    channel.SingleStep();
    EXPECT_EQ(a.frames, Frames({"<t>"}));
    EXPECT_TRUE(Buffer().empty());
    EXPECT_EQ(channel.directPasses, 1);
}

// The seeded 1203 bytes exceed the cap on purpose: finding them all afterwards shows that the
// failure skipped both the protocols and the cut, while the send pass still ran.
TEST_F(ReceiveStep, FailedReceiveRunsNoProtocolAndNoCapButStillSends) {
    ScriptRecord& a = ScriptProtocol::Install("A");
    UseProtocols({"A"});
    Seed("<t>" + Text(1200, 'q'));
    port.QueueReadFailure(PortError::Io, 5);
    channel.SingleStep();
    EXPECT_EQ(a.created, 0);
    EXPECT_EQ(channel.m_RecvBuf.GetSize(), 1203);
    EXPECT_EQ(channel.directPasses, 1);
}

TEST_F(ReceiveStep, ClosedPortThatCannotReopenEndsTheStepAtOnce) {
    ScriptRecord& a = ScriptProtocol::Install("A");
    UseProtocols({"A"});
    Seed("<t>");
    // Just one open fails, so the first step finds no port and stops before reading, and the
    // second step can open it.
    port.FailNextOpens(1);
    channel.SingleStep();
    EXPECT_EQ(channel.m_hComm, -1);
    EXPECT_EQ(port.ReadCalls(), 0);
    EXPECT_EQ(a.created, 0);
    EXPECT_EQ(Passes(), 0);

    // The next step reopens and goes on as usual.
    channel.SingleStep();
    EXPECT_NE(channel.m_hComm, -1);
    EXPECT_EQ(a.frames, Frames({"<t>"}));
    EXPECT_EQ(channel.directPasses, 1);
}

// Unlike a failed receive, a missing record also suppresses the send pass. The bytes are received
// all the same and stay in the buffer.
TEST_F(ReceiveStep, MissingChannelRecordRunsNoProtocolAndSendsNothing) {
    ScriptRecord& a = ScriptProtocol::Install("A");
    UseProtocols({"A"});
    HostStore::Instance().RemoveChannel(kChannelName);
    port.QueueRead("<a>");
    channel.SingleStep();
    EXPECT_EQ(a.created, 0);
    EXPECT_EQ(Buffer(), BytesOf(Text("<a>")));
    EXPECT_EQ(Passes(), 0);
}

// Without a record the buffer is still capped, so it cannot grow with every receive.
TEST_F(ReceiveStep, MissingChannelRecordStillKeepsTheBufferBounded) {
    HostStore::Instance().RemoveChannel(kChannelName);
    std::size_t total = 0;
    for (int step = 0; step < 3; ++step) {
        port.QueueRead(Numbered(total, 700));
        total += 700;
        channel.SingleStep();
        EXPECT_LE(channel.m_RecvBuf.GetSize(), 1000);
    }
    // Three receives of 700 give 2100 bytes. The buffer holds 700, then 1000 of 1400, then 1000 of
    // 1700, which leaves the stream from position 1100 on.
    EXPECT_EQ(Buffer(), Numbered(total - 1000, 1000));
    EXPECT_EQ(Passes(), 0);
}

TEST_F(ReceiveStep, DialModeChoosesTheDialPass) {
    channel.m_bDialMode = 1;
    channel.SingleStep();
    EXPECT_EQ(channel.dialPasses, 1);
    EXPECT_EQ(channel.directPasses, 0);

    // The mode is read at each step, so changing it between steps takes effect at once and leaves
    // the other counter as it was.
    channel.m_bDialMode = 0;
    channel.SingleStep();
    EXPECT_EQ(channel.dialPasses, 1);
    EXPECT_EQ(channel.directPasses, 1);
}

// ---- Protocols that break their contract ----

TEST_F(ReceiveStep, ProtocolThatEmptiesTheFrameStillHasEachFrameOnce) {
    // The script clears the frame while handling it. A step that measured the frame afterwards
    // would remove zero bytes and be offered the same frame again, so the length has to be known
    // before the hand-over.
    ScriptRecord& a =
        ScriptProtocol::Install("A", ScriptForm{'<', '>', ScriptFault::EmptyFrameInProcess});
    UseProtocols({"A"});
    port.QueueRead("<a><bc>z");
    channel.SingleStep();
    EXPECT_FALSE(a.budgetSpent);
    EXPECT_EQ(a.frames, Frames({"<a>", "<bc>"}));
    EXPECT_EQ(Buffer(), BytesOf(Text("z")));
    EXPECT_EQ(channel.directPasses, 1);

    // "<d>" arrives behind the kept "z". The earlier frames must not show up again, which proves
    // their bytes had really left the buffer.
    port.QueueRead("<d>");
    channel.SingleStep();
    EXPECT_EQ(a.frames, Frames({"<a>", "<bc>", "<d>"}));
    EXPECT_EQ(Buffer(), BytesOf(Text("z")));
}

TEST_F(ReceiveStep, ForeignRunLongerThanTheInputAddsNoByteThatNeverArrived) {
    // The script claims a foreign run longer than its input. The step may keep no more than what
    // it offered: "abc" stays three bytes, and "d" then follows directly behind it.
    ScriptRecord& a = ScriptProtocol::Install("A", ScriptForm{'<', '>', ScriptFault::LongRun});
    UseProtocols({"A"});
    port.QueueRead("abc");
    channel.SingleStep();
    EXPECT_EQ(Buffer(), BytesOf(Text("abc")));

    port.QueueRead("d");
    channel.SingleStep();
    EXPECT_EQ(Buffer(), BytesOf(Text("abcd")));
    EXPECT_TRUE(a.frames.empty());
    EXPECT_EQ(channel.directPasses, 2);
}

TEST_F(ReceiveStep, FrameLongerThanTheInputEndsTheTurnWithoutReachingPastIt) {
    ScriptRecord& a = ScriptProtocol::Install("A", ScriptForm{'<', '>', ScriptFault::LongFrame});
    ScriptRecord& b = ScriptProtocol::Install("B", ScriptForm{'[', ']'});
    UseProtocols({"A", "B"});
    port.QueueRead("<a>");
    channel.SingleStep();
    const ByteBuffer never = ScriptProtocol::kNeverReceived;
    ByteBuffer claimed = BytesOf(Text("<a>"));
    claimed.insert(claimed.end(), never.begin(), never.end());
    // The frame reaches the protocol as the protocol itself built it, with the extra bytes. What
    // the step must limit is the removal from its own buffer, which holds just "<a>" and ends up
    // empty.
    EXPECT_EQ(a.frames, std::vector<ByteBuffer>{claimed});
    EXPECT_TRUE(Buffer().empty());
    EXPECT_EQ(channel.directPasses, 1);

    // Bytes of the next step are still offered whole to both protocols.
    port.QueueRead("x[y]");
    channel.SingleStep();
    // Neither protocol claims "x", so it remains, and B finds its frame behind it: the faulty turn
    // left nothing behind that would shift later input.
    EXPECT_EQ(b.frames, Frames({"[y]"}));
    EXPECT_EQ(Buffer(), BytesOf(Text("x")));
}

}  // namespace
