// Copying bytes while looking for one value among them, in one pass: what building a frame
// does with a body that (usually) has no 0x10 in it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvr::link {

// Copies count bytes from bytes to out and tells whether value was among them. The fastest
// form this processor has.
bool CopyNoting(std::uint8_t* out, const std::uint8_t* bytes, std::size_t count,
                std::uint8_t value);

// The two forms CopyNoting chooses from, for the tests to hold both to the same answers. The
// portable one goes 16 bytes at a time; the wide one 32 bytes at a time, and may be called
// only when WideCopyAvailable().
bool CopyNotingPortable(std::uint8_t* out, const std::uint8_t* bytes, std::size_t count,
                        std::uint8_t value);
bool CopyNotingWide(std::uint8_t* out, const std::uint8_t* bytes, std::size_t count,
                    std::uint8_t value);
bool WideCopyAvailable();

}  // namespace qvr::link
