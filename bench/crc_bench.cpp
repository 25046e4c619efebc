// CRC-16/ARC: our table-driven Crc16Arc against the bitwise reference and Boost's crc_16_type
// (the same CRC: polynomial 0x8005 reflected, initial value 0, no final XOR).
#include <benchmark/benchmark.h>

#include <boost/crc.hpp>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/support/BenchMain.h"
#include "link/Crc16.h"

namespace {

using qvr::bench::BenchOptions;
using qvr::bench::Goal;
using qvr::bench::RatioSpec;
using qvr::bench::TimeRatio;

// The standard fixes the output of mt19937 for a given seed, so the same size and seed give the
// same bytes in every run, and the three functions are timed on equal input. Each draw yields 32
// bits, of which the cast keeps the low 8.
std::vector<std::uint8_t> RandomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

// A new crc object for each call starts from the initial value, so no state carries over between
// calls; its setup is part of what is timed, which counts most at 8 bytes.
std::uint16_t BoostCrc(const std::uint8_t* data, std::size_t length) {
    boost::crc_16_type crc;
    crc.process_bytes(data, length);
    return static_cast<std::uint16_t>(crc.checksum());
}

// Gives our function the CrcFn signature, so that one registration and one check serve all three;
// the library takes a signed length, hence the cast.
std::uint16_t OurCrc(const std::uint8_t* data, std::size_t length) {
    return qvr::link::Crc16Arc(data, static_cast<std::ptrdiff_t>(length));
}

std::uint16_t BitwiseCrc(const std::uint8_t* data, std::size_t length) {
    return qvr::link::Crc16ArcBitwise(data, static_cast<std::ptrdiff_t>(length));
}

using CrcFn = std::uint16_t (*)(const std::uint8_t*, std::size_t);

// A figure for a function that computes something else is worthless: the three must agree on
// the check value and on random inputs of every length up to 64 KiB + 7 (all tail lengths).
bool CheckAgreement() {
    const std::string digits = "123456789";
    const auto* d = reinterpret_cast<const std::uint8_t*>(digits.data());
    // Agreement alone would also pass if all three were wrong in the same way, so each is first
    // held against a fixed value. The length 9 leaves out the string's terminator.
    if (OurCrc(d, 9) != 0xBB3D || BitwiseCrc(d, 9) != 0xBB3D || BoostCrc(d, 9) != 0xBB3D) {
        std::fprintf(stderr, "CRC check value 0xBB3D not reproduced\n");
        return false;
    }
    const std::vector<std::uint8_t> bytes = RandomBytes(65536 + 7, 11);
    // The lengths sit on both sides of 8 and 16 and just below 64, where a routine working in
    // blocks changes its path. The longest, 65543, is the whole buffer, so a longer entry needs a
    // larger buffer.
    for (std::size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 1024u, 65536u, 65543u}) {
        const std::uint16_t expected = BitwiseCrc(bytes.data(), length);
        if (OurCrc(bytes.data(), length) != expected ||
            BoostCrc(bytes.data(), length) != expected) {
            std::fprintf(stderr, "CRC paths disagree at length %zu\n", length);
            return false;
        }
    }
    return true;
}

void RegisterCrc(const char* label, CrcFn fn, std::size_t size) {
    const std::string name = std::string("crc/") + label + "/" + std::to_string(size);
    // The lambda runs after RegisterCrc has returned, so it holds fn and size by value.
    benchmark::RegisterBenchmark(name.c_str(), [fn, size](benchmark::State& state) {
        // Made before the loop, so that filling the buffer is not timed.
        const std::vector<std::uint8_t> bytes = RandomBytes(size, 7);
        for (auto _ : state) {
            benchmark::DoNotOptimize(fn(bytes.data(), bytes.size()));
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    });
}

// Must spell the name exactly as RegisterCrc does, such as "crc/ours/64", because the ratios find
// their runs by it.
std::string Run(const char* label, std::size_t size) {
    return std::string("crc/") + label + "/" + std::to_string(size);
}

std::vector<RatioSpec> RegisterAll(const BenchOptions& options) {
    const std::vector<std::size_t> sizes = options.smoke
                                               ? std::vector<std::size_t>{8, 64}
                                               : std::vector<std::size_t>{8, 64, 1024, 65536};
    for (std::size_t size : sizes) {
        RegisterCrc("ours", OurCrc, size);
        RegisterCrc("boost", BoostCrc, size);
        RegisterCrc("bitwise", BitwiseCrc, size);
    }
    std::vector<RatioSpec> ratios;
    for (std::size_t size : sizes) {
        const std::string n = std::to_string(size);
        // Goals: at least 4x Boost on 64 KiB, and not slower than Boost on 8 bytes.
        const double target = size == 65536 ? 4.0 : size == 8 ? 1.0 : 0.0;
        // Only 8 and 65536 bytes have a target; for 64 and 1024 it is 0, which selects Goal::None
        // and leaves the ratio as information.
        ratios.push_back(TimeRatio("boost time / our time, " + n + " B", Run("boost", size),
                                   Run("ours", size), target > 0 ? Goal::AtLeast : Goal::None,
                                   target));
        ratios.push_back(TimeRatio("bitwise time / our time, " + n + " B", Run("bitwise", size),
                                   Run("ours", size)));
    }
    return ratios;
}

}  // namespace

int main(int argc, char** argv) {
    // A disagreement ends the program with 1 before anything is timed.
    if (!CheckAgreement()) {
        return 1;
    }
    return qvr::bench::RunBenchmarkProgram(argc, argv, RegisterAll);
}
