// A cmd message as the broker hands it to the runner, read: the command it asks for, or why
// it is refused, with the sender's ref and the RTU whenever they can be read from it, so that
// a refusal reaches the one who asked. Pure.
#pragma once

#include <cstddef>
#include <string>

#include "config/RunnerConfig.h"

namespace qvr::runner {

// A cmd longer than this is refused, as a control socket's line is.
constexpr std::size_t kMaxCmdBytes = 64 * 1024;

struct BrokerCmdReading {
    bool ok = false;
    CommandConfig command;  // ok only
    std::string ref;        // empty: none, or none that can be read
    int rtu = 0;            // 0: none, or none that can be read
    std::string error;      // one line, when not ok
};

// retained: the broker kept the message and hands it to every new connection; such a cmd is
// refused (it would be taken again at each one). Checked in this order: retained, length,
// UTF-8, then the fields (ParseBrokerCommand). A refusal reads the ref back when it is a
// string of at most kMaxRefBytes bytes (also one that holds bytes a ref may not), the RTU when
// it is a whole number from 1 up; a payload that is not UTF-8 is read with U+FFFD in place of
// each stray byte.
BrokerCmdReading ReadBrokerCmd(const std::string& payload, bool retained);

// The offset of the first byte that does not belong to a well-formed UTF-8 character
// (overlong forms, surrogates and code points past U+10FFFF included); npos when all do.
std::size_t InvalidUtf8At(const std::string& text);

}  // namespace qvr::runner
