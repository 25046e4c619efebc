// Link frames and the byte utilities under arbitrary bytes.
//
// Input: byte 0 chooses the address form and length, byte 1 the value to undouble; the rest
// is split into the address and the payload. For every input:
// - the frame built from address and payload has head 10 01, tail 10 03, the length the
//   format gives, no single 0x10 in its body, and undoubling its body gives address, '/'
//   and payload back;
// - the wake-up stream is head, address (not doubled), '/', '0'..'8', tail;
// - undoubling the whole input (any value, and the frame-body form) agrees with a plain
//   removal loop and never reads outside the input (the input buffer has its exact size);
// - undoubling a doubled input gives it back;
// - the table CRC agrees with the bitwise one over the whole input and every short tail.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "link/ByteDoubling.h"
#include "link/Crc16.h"
#include "link/LinkBytes.h"
#include "link/LinkFrame.h"
#include "link/WakeupStream.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace link = qvr::link;

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "link frame invariant broken: %s\n", what);
        std::abort();
    }
}

// The removal loop as the format describes it: drop a copy, then pass over the byte that
// moved into its place without comparing it.
Bytes UndoublePlain(const Bytes& bytes, std::uint8_t value) {
    Bytes out;
    bool passOver = false;
    for (std::uint8_t b : bytes) {
        if (passOver || b != value) {
            out.push_back(b);
            passOver = false;
        } else {
            passOver = true;
        }
    }
    return out;
}

std::size_t CountOf(const Bytes& bytes, std::uint8_t value) {
    std::size_t n = 0;
    for (std::uint8_t b : bytes) {
        n += b == value ? 1 : 0;
    }
    return n;
}

void CheckFrame(const Bytes& address, const Bytes& payload) {
    const Bytes frame = link::BuildLinkFrame(address, payload);
    Bytes body = address;
    body.push_back(link::kSeparator);
    body.insert(body.end(), payload.begin(), payload.end());

    Require(frame.size() == 4 + body.size() + CountOf(body, link::kDle), "frame length");
    Require(frame[0] == link::kDle && frame[1] == link::kSoh, "head");
    Require(frame[frame.size() - 2] == link::kDle && frame.back() == link::kEtx, "tail");

    const Bytes onLine(frame.begin() + 2, frame.end() - 2);
    for (std::size_t i = 0; i < onLine.size();) {
        std::size_t dles = 0;
        while (i < onLine.size() && onLine[i] == link::kDle) {
            ++dles;
            ++i;
        }
        Require(dles % 2 == 0, "a single 0x10 in the body on the line");
        if (dles == 0) {
            ++i;
        }
    }

    const Bytes undone = link::UndoubleFrameBody(onLine.data(), onLine.size());
    Require(undone == body, "undoubled body differs from address '/' payload");
    Require(Bytes(undone.begin(), undone.begin() + static_cast<std::ptrdiff_t>(address.size())) ==
                address,
            "address not given back");
    Require(undone[address.size()] == link::kSeparator, "separator not after the address");
}

void CheckWakeup(const Bytes& address) {
    Bytes expected = {link::kDle, link::kSoh};
    expected.insert(expected.end(), address.begin(), address.end());
    expected.push_back(link::kSeparator);
    for (std::uint8_t fill = 0x30; fill <= 0x38; ++fill) {
        expected.push_back(fill);
    }
    expected.push_back(link::kDle);
    expected.push_back(link::kEtx);
    Require(link::BuildWakeupStream(address) == expected, "wake-up stream");
}

void CheckTwoByteAddress(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return;
    }
    const auto raw = static_cast<std::uint32_t>(data[0]) | (std::uint32_t{data[1]} << 8) |
                     (std::uint32_t{data[2]} << 16) | (std::uint32_t{data[3]} << 24);
    const Bytes address = link::TwoByteAddress(static_cast<int>(raw));
    Require(address == Bytes({data[0], data[1]}), "two-byte address");
}

void CheckUndoubling(const std::uint8_t* data, std::size_t size, std::uint8_t value) {
    const Bytes input(data, data + size);
    Require(link::UndoubleByte(input, value) == UndoublePlain(input, value), "undouble any value");
    Require(link::UndoubleFrameBody(data, size) == UndoublePlain(input, link::kDle),
            "undouble frame body");
    Require(link::UndoubleByte(link::DoubleByte(input, value), value) == input,
            "undouble after double");
}

void CheckCrc(const std::uint8_t* data, std::size_t size) {
    const auto whole = static_cast<std::ptrdiff_t>(size);
    Require(link::Crc16Arc(data, whole) == link::Crc16ArcBitwise(data, whole), "crc whole");
    // The tails end at the end of the buffer, where a read too many would show.
    for (std::size_t n = 0; n <= 9 && n <= size; ++n) {
        const std::uint8_t* tail = data + size - n;
        const auto length = static_cast<std::ptrdiff_t>(n);
        Require(link::Crc16Arc(tail, length) == link::Crc16ArcBitwise(tail, length), "crc tail");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckUndoubling(data, size, size > 1 ? data[1] : link::kDle);
    CheckCrc(data, size);
    CheckTwoByteAddress(data, size);
    if (size < 2) {
        return 0;
    }
    // Byte 0: bit 7 picks the two-byte form, the low bits the length of a text address.
    const bool twoByte = (data[0] & 0x80) != 0;
    const std::size_t rest = size - 2;
    const std::size_t addressLength = twoByte ? 2 : (data[0] & 0x3F);
    const std::size_t cut = addressLength < rest ? addressLength : rest;
    const Bytes address(data + 2, data + 2 + cut);
    const Bytes payload(data + 2 + cut, data + size);
    CheckFrame(address, payload);
    if (!twoByte) {
        CheckWakeup(address);
    }
    return 0;
}
