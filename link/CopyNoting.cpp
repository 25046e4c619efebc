#include "link/CopyNoting.h"

#include <cstring>

#if !defined(_WIN32)
#include <immintrin.h>
#endif

namespace qvr::link {
namespace {

// Windows guarantees only 16-byte stack alignment, and GCC may spill 32-byte registers there
// with aligned moves: the wide form is used on other systems only.
#if defined(_WIN32)
constexpr bool kWideAllowedHere = false;
#else
constexpr bool kWideAllowedHere = true;
#endif

// Sixteen bytes as one value: the compiler gives it the machine's vector registers where it
// has them and pairs of words elsewhere.
using Chunk = std::uint8_t __attribute__((vector_size(16)));
// Thirty-two bytes, for processors with AVX2.
using WideChunk = std::uint8_t __attribute__((vector_size(32)));

// The same chunks seen as 64-bit words.
template <typename C>
struct WordsOf;
template <>
struct WordsOf<Chunk> {
    using Type = std::uint64_t __attribute__((vector_size(16)));
};
template <>
struct WordsOf<WideChunk> {
    using Type = std::uint64_t __attribute__((vector_size(32)));
};

// The helpers take their chunks by reference, so that no 32-byte value is ever passed the
// way a processor without AVX would pass it; they are inlined into the form that uses them.
template <typename C>
inline __attribute__((always_inline)) void Load(C& chunk, const std::uint8_t* bytes) {
    std::memcpy(&chunk, bytes, sizeof chunk);
}

template <typename C>
inline __attribute__((always_inline)) void Store(std::uint8_t* out, const C& chunk) {
    std::memcpy(out, &chunk, sizeof chunk);
}

// Whether any byte of a comparison result is set, read from the register as words.
template <typename C>
inline __attribute__((always_inline)) bool AnySet(const C& hits) {
    using Words = typename WordsOf<C>::Type;
    const Words words = reinterpret_cast<Words>(hits);
    std::uint64_t any = 0;
    for (auto i = 0u; i < sizeof(C) / 8; ++i) {
        any |= words[i];
    }
    return any != 0;
}

// One chunk from bytes to out, its comparison with the pattern gathered into seen.
template <typename C>
inline __attribute__((always_inline)) void CopyChunk(std::uint8_t* out, const std::uint8_t* bytes,
                                                     const C& pattern, C& seen) {
    C a;
    Load(a, bytes);
    Store(out, a);
    seen |= reinterpret_cast<C>(a == pattern);
}

// Four chunks in a row, all read before any is written.
template <typename C>
inline __attribute__((always_inline)) void CopyFourChunks(std::uint8_t* out,
                                                          const std::uint8_t* bytes,
                                                          const C& pattern, C& seen) {
    constexpr std::size_t kSize = sizeof(C);
    C a;
    C b;
    C c;
    C d;
    Load(a, bytes);
    Load(b, bytes + kSize);
    Load(c, bytes + 2 * kSize);
    Load(d, bytes + 3 * kSize);
    Store(out, a);
    Store(out + kSize, b);
    Store(out + 2 * kSize, c);
    Store(out + 3 * kSize, d);
    seen |= reinterpret_cast<C>((a == pattern) | (b == pattern) | (c == pattern) | (d == pattern));
}

// Every chunk is compared as it is stored, four chunks a round, and the comparisons gathered
// in seen, a register that the caller looks at once, at the end. The last chunk is the one that
// ends at the last byte, even if it overlaps the one before. count is at least one chunk.
template <typename C>
inline __attribute__((always_inline)) void CopyNotingUp(std::uint8_t* out,
                                                        const std::uint8_t* bytes,
                                                        std::size_t count, const C& pattern,
                                                        C& seen) {
    constexpr std::size_t kSize = sizeof(C);
    // The first chunk goes where it falls; the ones after it are written from the next address
    // that is a whole number of chunks, overlapping it, so that no store splits across two
    // cache lines or two pages (a store split across pages costs about ten nanoseconds here,
    // more than a split load).
    CopyChunk(out, bytes, pattern, seen);
    std::size_t i = kSize - reinterpret_cast<std::uintptr_t>(out) % kSize;
    for (; i + 4 * kSize <= count; i += 4 * kSize) {
        CopyFourChunks(out + i, bytes + i, pattern, seen);
    }
    for (; i + kSize <= count; i += kSize) {
        CopyChunk(out + i, bytes + i, pattern, seen);
    }
    if (i < count) {
        CopyChunk(out + count - kSize, bytes + count - kSize, pattern, seen);
    }
}

// The same from the last chunk down to the first, with the stores lined up the same way.
template <typename C>
inline __attribute__((always_inline)) void CopyNotingDown(std::uint8_t* out,
                                                          const std::uint8_t* bytes,
                                                          std::size_t count, const C& pattern,
                                                          C& seen) {
    constexpr std::size_t kSize = sizeof(C);
    const std::size_t last = count - kSize;
    CopyChunk(out + last, bytes + last, pattern, seen);
    // The chunk below the last one ends at the first whole-chunk address at or past the last
    // chunk's start, overlapping it; each chunk after that ends where the one before began.
    std::size_t i = last + (kSize - (reinterpret_cast<std::uintptr_t>(out) + last) % kSize) % kSize;
    for (; i >= 4 * kSize; i -= 4 * kSize) {
        CopyFourChunks(out + i - 4 * kSize, bytes + i - 4 * kSize, pattern, seen);
    }
    for (; i >= kSize; i -= kSize) {
        CopyChunk(out + i - kSize, bytes + i - kSize, pattern, seen);
    }
    if (i > 0) {
        CopyChunk(out, bytes, pattern, seen);
    }
}

// A load whose address matches that of a store still in flight in its low 12 bits waits for
// the store (this is how the processor guesses whether they overlap). Copying upwards, that
// happens when the copy lands a little above its source within a page, less than its length:
// each load then meets the store of a chunk copied just before. Such a copy goes downwards,
// where the loads it meets are ahead of the stores.
template <typename C>
inline __attribute__((always_inline)) void CopyNotingChunks(std::uint8_t* out,
                                                            const std::uint8_t* bytes,
                                                            std::size_t count, std::uint8_t value,
                                                            C& seen) {
    constexpr std::uintptr_t kPage = 4096;
    const C pattern = C{} + value;
    seen = C{};
    const std::uintptr_t ahead =
        (reinterpret_cast<std::uintptr_t>(out) - reinterpret_cast<std::uintptr_t>(bytes)) % kPage;
    if (ahead != 0 && ahead < count) {
        CopyNotingDown(out, bytes, count, pattern, seen);
    } else {
        CopyNotingUp(out, bytes, count, pattern, seen);
    }
}

bool DetectWide() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

}  // namespace

bool CopyNotingPortable(std::uint8_t* out, const std::uint8_t* bytes, std::size_t count,
                        std::uint8_t value) {
    if (count < sizeof(Chunk)) {
        return CopyNotingFew(out, bytes, count, value);
    }
    Chunk seen;
    CopyNotingChunks(out, bytes, count, value, seen);
    return AnySet(seen);
}

__attribute__((target("avx2"))) bool CopyNotingWide(std::uint8_t* out, const std::uint8_t* bytes,
                                                    std::size_t count, std::uint8_t value) {
    if (count < sizeof(WideChunk)) {
        return CopyNotingPortable(out, bytes, count, value);
    }
    WideChunk seen;
    CopyNotingChunks(out, bytes, count, value, seen);
#if defined(_WIN32)
    return AnySet(seen);
#else
    // One test of the whole register, where taking it apart into words takes six steps.
    const auto bits = reinterpret_cast<__m256i>(seen);
    return _mm256_testz_si256(bits, bits) == 0;
#endif
}

// Zero (false) until the library's initialisation has run: a frame built before then takes
// the portable form, which gives the same bytes.
const bool kWideCopyAvailable = kWideAllowedHere && DetectWide();

}  // namespace qvr::link
