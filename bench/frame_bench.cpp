// Link-frame building: our BuildLinkFrame against the step-by-step algorithm of the frame
// format (body in a buffer, each 0x10 doubled by inserting in place, head inserted at the
// front: quadratic in the number of 0x10 bytes) and against the floor, one allocation and a
// memcpy of the body. Our builder and the floor read from the same spread of sources.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench/support/BenchMain.h"
#include "link/LinkFrame.h"

namespace {

using qvr::bench::BenchOptions;
using qvr::bench::Goal;
using qvr::bench::RatioSpec;
using qvr::bench::TimeRatio;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kDle = 0x10;

// How many bytes of the body are 0x10.
enum class Density { None, Some, All };

const char* NameOf(Density density) {
    switch (density) {
        case Density::None:
            return "no10";
        case Density::Some:
            return "some10";
        case Density::All:
            return "all10";
    }
    return "?";
}

// Random bytes; "some" puts a 0x10 at every 16th place, "none" has none at all.
Bytes MakePayload(std::size_t size, Density density) {
    std::mt19937 random(5);
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        auto b = static_cast<std::uint8_t>(random());
        if (b == kDle) {
            b = 0x11;
        }
        if (density == Density::All || (density == Density::Some && i % 16 == 0)) {
            b = kDle;
        }
        bytes[i] = b;
    }
    return bytes;
}

// The algorithm as the frame format states it, kept here as the yardstick.
Bytes BuildFrameByInsertion(const Bytes& address, const Bytes& payload) {
    Bytes frame;
    frame.insert(frame.end(), address.begin(), address.end());
    frame.push_back(0x2F);
    frame.insert(frame.end(), payload.begin(), payload.end());
    for (std::size_t i = 0; i < frame.size(); ++i) {
        if (frame[i] == kDle) {
            frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(i), kDle);
            ++i;
        }
    }
    frame.insert(frame.begin(), 0x01);
    frame.insert(frame.begin(), kDle);
    frame.push_back(kDle);
    frame.push_back(0x03);
    return frame;
}

// Both builders must give the same bytes, or the comparison means nothing.
bool CheckAgreement(const Bytes& address) {
    // Short bodies and long ones: the builder takes a different road for each.
    for (std::size_t size : {std::size_t{52}, std::size_t{1000}}) {
        for (Density density : {Density::None, Density::Some, Density::All}) {
            const Bytes payload = MakePayload(size, density);
            if (qvr::link::BuildLinkFrame(address, payload) !=
                BuildFrameByInsertion(address, payload)) {
                std::fprintf(stderr, "frame builders disagree (%s, %zu B)\n", NameOf(density),
                             size);
                return false;
            }
        }
    }
    return true;
}

const Bytes kAddress = {'1', '3', '9', '0', '0', '0', '0', '0', '0', '0', '0'};

// Copies of one byte string at places spread over the 4 KiB of a page, 16-byte aligned as a
// heap block is. Where a copy's source lies against the stores before it decides, here, whether
// it runs at full speed or at half: a load whose address matches an earlier store's in the low
// 12 bits waits for that store, and a benchmark that copies from one place into the same fresh
// block on every iteration meets the same stores every time. With one fixed source, either side
// of a ratio could land on a slow place by chance (memcpy's time doubled at a third of the
// places tried), so both sides cycle through the same places and time the mean of them.
class SpreadSources {
public:
    explicit SpreadSources(const Bytes& bytes) {
        constexpr std::size_t kPage = 4096;
        // Up to 16 places, keeping them all within 64 KiB so that they stay in the cache.
        m_count = bytes.size() <= 4096 ? 16 : 1;
        const std::size_t span = (bytes.size() + 2 * kPage - 1) / kPage * kPage;
        m_arena = static_cast<std::uint8_t*>(std::aligned_alloc(kPage, m_count * span));
        if (m_arena == nullptr) {
            throw std::bad_alloc();
        }
        for (std::size_t i = 0; i < m_count; ++i) {
            // 0, 272, 544, ... 4080 bytes into a page: every sixteenth of it, each 16 bytes on.
            std::uint8_t* place = m_arena + i * span + i * (kPage / m_count + 16) % kPage;
            std::memcpy(place, bytes.data(), bytes.size());
            m_places.push_back(place);
        }
    }
    ~SpreadSources() { std::free(m_arena); }
    SpreadSources(const SpreadSources&) = delete;
    SpreadSources& operator=(const SpreadSources&) = delete;

    // The place to read on the iteration after this one; the count is a power of two.
    const std::uint8_t* Next() {
        const std::uint8_t* place = m_places[m_next];
        m_next = (m_next + 1) & (m_count - 1);
        return place;
    }

private:
    std::uint8_t* m_arena = nullptr;
    std::size_t m_count = 1;
    std::size_t m_next = 0;
    std::vector<const std::uint8_t*> m_places;
};

// The body (address, '/', payload) has size bytes.
Bytes PayloadForBody(std::size_t size, Density density) {
    return MakePayload(size - kAddress.size() - 1, density);
}

std::string Run(const char* builder, Density density, std::size_t size) {
    return std::string("frame/") + builder + "/" + NameOf(density) + "/" + std::to_string(size);
}

void RegisterOurs(Density density, std::size_t size) {
    benchmark::RegisterBenchmark(
        Run("ours", density, size).c_str(), [density, size](benchmark::State& state) {
            const Bytes payload = PayloadForBody(size, density);
            SpreadSources sources(payload);
            for (auto _ : state) {
                const qvr::link::FrameBytes frame =
                    qvr::link::BuildLinkFrame(kAddress, sources.Next(), payload.size());
                benchmark::DoNotOptimize(frame.data());
            }
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
        });
}

void RegisterInsertion(Density density, std::size_t size) {
    benchmark::RegisterBenchmark(
        Run("insertion", density, size).c_str(), [density, size](benchmark::State& state) {
            const Bytes payload = PayloadForBody(size, density);
            for (auto _ : state) {
                Bytes frame = BuildFrameByInsertion(kAddress, payload);
                benchmark::DoNotOptimize(frame.data());
            }
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
        });
}

// What any builder that hands back a new buffer must at least do.
void RegisterMemcpy(std::size_t size) {
    benchmark::RegisterBenchmark(
        Run("memcpy", Density::None, size).c_str(), [size](benchmark::State& state) {
            Bytes body = kAddress;
            body.push_back(0x2F);
            const Bytes payload = PayloadForBody(size, Density::None);
            body.insert(body.end(), payload.begin(), payload.end());
            SpreadSources sources(body);
            for (auto _ : state) {
                auto* out = static_cast<std::uint8_t*>(std::malloc(body.size()));
                std::memcpy(out, sources.Next(), body.size());
                benchmark::DoNotOptimize(out);
                benchmark::ClobberMemory();
                std::free(out);
            }
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
        });
}

std::vector<RatioSpec> RegisterAll(const BenchOptions& options) {
    const std::vector<std::size_t> sizes = options.smoke
                                               ? std::vector<std::size_t>{64, 1024}
                                               : std::vector<std::size_t>{64, 1024, 4096, 65536};
    for (std::size_t size : sizes) {
        RegisterMemcpy(size);
        for (Density density : {Density::None, Density::Some, Density::All}) {
            RegisterOurs(density, size);
            RegisterInsertion(density, size);
        }
    }
    std::vector<RatioSpec> ratios;
    for (std::size_t size : sizes) {
        const std::string n = std::to_string(size);
        // The fixed part (two searches, the head and the tail) weighs most on short bodies.
        const double goal = size < 1024 ? 2.0 : 1.5;
        ratios.push_back(TimeRatio("our time / memcpy time, no 0x10, " + n + " B",
                                   Run("ours", Density::None, size),
                                   Run("memcpy", Density::None, size), Goal::AtMost, goal));
    }
    for (Density density : {Density::None, Density::Some, Density::All}) {
        for (std::size_t size : sizes) {
            ratios.push_back(TimeRatio(std::string("insertion time / our time, ") +
                                           NameOf(density) + ", " + std::to_string(size) + " B",
                                       Run("insertion", density, size),
                                       Run("ours", density, size)));
        }
    }
    return ratios;
}

}  // namespace

int main(int argc, char** argv) {
    // Every builder allocates its frame and frees it at the end of the iteration. By default
    // glibc hands the top of the heap back to the system on such a free, so that the next
    // iteration page-faults afresh and all three builders measure the kernel instead of the
    // copy. Keep the heap.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    if (!CheckAgreement(kAddress)) {
        return 1;
    }
    return qvr::bench::RunBenchmarkProgram(argc, argv, RegisterAll);
}
