// LINK frame extraction: whole and split at every position, foreign bytes, broken frames.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/AcqThread.h"
#include "host/ExByteArray.h"
#include "protocols/LinkFrameExtractor.h"
#include "protocols/LinkProtocol.h"
#include "tests/support/MemoryPort.h"

using namespace qvr::protocols;

namespace {

std::string Hex(const std::uint8_t* d, std::size_t n) {
    return FormatHexBytes(d, static_cast<int>(n));
}

struct ScanCase {
    const char* input;
    LinkScan kind;
    std::size_t length;
};

TEST(LinkFrameExtractor, ReportsOneHeadPartOfItsInput) {
    const ScanCase cases[] = {
        {"", LinkScan::Nothing, 0},
        {"10", LinkScan::Nothing, 0},
        {"10 01 07 01 2F", LinkScan::Nothing, 0},
        {"10 01 07 01 2F AA 10", LinkScan::Nothing, 0},
        {"10 01 07 01 2F AA 10 03", LinkScan::Frame, 8},
        {"10 01 07 01 2F AA 10 03 10 01", LinkScan::Frame, 8},
        // A doubled 0x10 is data; the next 10 03 ends the frame.
        {"10 01 10 10 01 2F 10 10 10 03", LinkScan::Frame, 10},
        {"10 01 2F 10 10", LinkScan::Nothing, 0},
        {"10 01 2F 10 10 03 10 03", LinkScan::Frame, 8},
        // Bytes in front of a head are foreign, up to the head.
        {"41 42 10 01 07", LinkScan::Foreign, 2},
        {"41 42 43", LinkScan::Foreign, 3},
        {"41 10", LinkScan::Foreign, 1},
        {"10 41 10 01", LinkScan::Foreign, 2},
        {"10 10 01 2F 10 03", LinkScan::Foreign, 1},
        // A frame broken off by a new head: what came before the head is foreign.
        {"10 01 07 01 10 01 2F 10 03", LinkScan::Foreign, 4},
        {"10 01 07 10 41 10 03", LinkScan::Foreign, 3},
    };
    for (const ScanCase& c : cases) {
        const ByteBuffer in = HexBytes(c.input);
        LinkFrameExtractor extractor;
        const LinkScanResult r = extractor.Scan(in.data(), in.size());
        EXPECT_EQ(r.kind, c.kind) << c.input;
        EXPECT_EQ(r.length, c.length) << c.input;
        EXPECT_LE(r.length, in.size());
    }
}

TEST(LinkFrameExtractor, CountsRejectsByReason) {
    LinkFrameExtractor extractor;
    const ByteBuffer noise = HexBytes("41 42 10 01");
    const ByteBuffer broken = HexBytes("10 01 07 10 41");
    extractor.Scan(noise.data(), noise.size());
    extractor.Scan(broken.data(), broken.size());
    extractor.Scan(broken.data(), broken.size());
    EXPECT_EQ(extractor.Rejects().noHead, 1u);
    EXPECT_EQ(extractor.Rejects().brokenFrame, 2u);
}

// The receive step's use of a protocol: take frames and foreign runs from the head of the
// buffered bytes, put back what is not taken, and stop when nothing can be taken yet.
class StepFeeder {
public:
    void Receive(const ByteBuffer& chunk) {
        m_buffer.Add(chunk.data(), static_cast<int>(chunk.size()));
        CExByteArray work, foreign, frame;
        work.Add(m_buffer.m_pData, m_buffer.m_nSize);
        m_buffer.RemoveAll();
        LinkProtocol protocol(nullptr);
        while (work.m_nSize > 0) {
            protocol.ExtractFrame(&work, &foreign, &frame);
            if (foreign.m_nSize > 0) {
                m_buffer.Add(foreign.m_pData, foreign.m_nSize);
                work.Remove(0, foreign.m_nSize);
                foreign.RemoveAll();
            } else if (frame.m_nSize > 0) {
                frames.push_back(Hex(frame.m_pData, static_cast<std::size_t>(frame.m_nSize)));
                work.Remove(0, frame.m_nSize);
                frame.RemoveAll();
            } else {
                m_buffer.Add(work.m_pData, work.m_nSize);
                break;
            }
        }
    }
    std::vector<std::string> frames;

private:
    CExByteArray m_buffer;
};

TEST(LinkProtocolExtract, FramesComeOutTheSameWhereverTheBytesAreSplit) {
    // Noise, a frame with doubled 0x10 in address and payload, a broken frame, a frame.
    const ByteBuffer stream =
        HexBytes("55 10 01 10 10 01 2F 10 10 03 10 03 10 01 07 10 01 08 01 2F 10 03");
    const std::vector<std::string> expected = {"10 01 10 10 01 2F 10 10 03 10 03",
                                               "10 01 08 01 2F 10 03"};
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        for (std::size_t cut2 = cut; cut2 <= stream.size(); ++cut2) {
            StepFeeder feeder;
            feeder.Receive(ByteBuffer(stream.begin(), stream.begin() + static_cast<long>(cut)));
            feeder.Receive(ByteBuffer(stream.begin() + static_cast<long>(cut),
                                      stream.begin() + static_cast<long>(cut2)));
            feeder.Receive(ByteBuffer(stream.begin() + static_cast<long>(cut2), stream.end()));
            EXPECT_EQ(feeder.frames, expected) << "split at " << cut << " and " << cut2;
        }
    }
}

// A channel whose loop runs the given steps, one each, and then stops.
class SteppedChannel : public CQVRAcqThread {
public:
    void RunSteps(std::vector<std::function<void()>> steps) {
        m_steps = std::move(steps);
        m_next = 0;
        SetTickMs(1);
        if (!m_steps.empty()) {
            Run();
        }
    }
    void SingleStep() override {
        m_steps[m_next++]();
        if (m_next == m_steps.size()) {
            RequestStop();
        }
    }

private:
    std::vector<std::function<void()>> m_steps;
    std::size_t m_next = 0;
};

// Offers each chunk to a new LINK object, as every receive step of the channel does.
std::vector<std::string> OfferEach(const std::vector<const char*>& chunks) {
    std::vector<std::string> out;
    for (const char* chunk : chunks) {
        const ByteBuffer bytes = HexBytes(chunk);
        CExByteArray input, foreign, frame;
        input.Add(bytes.data(), static_cast<int>(bytes.size()));
        LinkProtocol(nullptr).ExtractFrame(&input, &foreign, &frame);
        out.push_back(Hex(foreign.m_pData, static_cast<std::size_t>(foreign.m_nSize)) + "|" +
                      Hex(frame.m_pData, static_cast<std::size_t>(frame.m_nSize)));
    }
    return out;
}

TEST(LinkProtocolRejects, AddUpOverTheStepsOfOneChannelByReason) {
    const struct {
        std::vector<const char*> chunks;  // one step each
        std::uint64_t noHead;
        std::uint64_t brokenFrame;
    } cases[] = {
        {{}, 0, 0},
        {{"10 01 07 01 2F AA 10 03"}, 0, 0},
        {{"10 01 07 01 2F"}, 0, 0},  // not whole yet: nothing rejected
        {{"41 42 10 01"}, 1, 0},
        {{"41", "41", "41 10 01 2F 10 03"}, 3, 0},
        {{"10 01 07 10 41"}, 0, 1},
        {{"10 01 07 10 41", "10 41", "55 10 01 07 10 01"}, 2, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::function<void()>> steps;
        for (const char* chunk : c.chunks) {
            steps.push_back([chunk] { OfferEach({chunk}); });
        }
        SteppedChannel channel;
        channel.RunSteps(steps);
        const LinkRejects got = LinkRejectsOf(channel);
        EXPECT_EQ(got.noHead, c.noHead) << c.chunks.size() << " steps";
        EXPECT_EQ(got.brokenFrame, c.brokenFrame) << c.chunks.size() << " steps";
    }
}

TEST(LinkProtocolRejects, AreKeptForEachChannelApartAndOnlyInItsSteps) {
    SteppedChannel noisy;
    SteppedChannel quiet;
    const std::vector<const char*> chunks = {"41 10 01 2F 10 03", "10 01 07 10 41"};
    std::vector<std::string> inStep;
    noisy.RunSteps({[&] { inStep = OfferEach(chunks); }});
    quiet.RunSteps({[] { OfferEach({"10 01 07 01 2F AA 10 03"}); }});
    // Outside a step nothing is counted, and the bytes come out the same.
    EXPECT_EQ(OfferEach(chunks), inStep);
    EXPECT_EQ(inStep, (std::vector<std::string>{"41|", "10 01 07|"}));

    EXPECT_EQ(LinkRejectsOf(noisy).noHead, 1u);
    EXPECT_EQ(LinkRejectsOf(noisy).brokenFrame, 1u);
    EXPECT_EQ(LinkRejectsOf(quiet).noHead, 0u);
    EXPECT_EQ(LinkRejectsOf(quiet).brokenFrame, 0u);
}

TEST(LinkProtocolExtract, LeavesTheInputAsItIs) {
    const ByteBuffer bytes = HexBytes("41 10 01 2F 10 03");
    CExByteArray input, foreign, frame;
    input.Add(bytes.data(), static_cast<int>(bytes.size()));
    LinkProtocol protocol(nullptr);
    protocol.ExtractFrame(&input, &foreign, &frame);
    EXPECT_EQ(Hex(input.m_pData, 6), "41 10 01 2F 10 03");
    EXPECT_EQ(Hex(foreign.m_pData, static_cast<std::size_t>(foreign.m_nSize)), "41");
    EXPECT_EQ(frame.m_nSize, 0);
}

}  // namespace
