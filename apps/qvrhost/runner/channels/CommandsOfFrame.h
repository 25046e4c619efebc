// Which pending commands a frame about to be written belongs to.
//
// A sent command must be known as sent before its bytes reach the line, or a runner that
// dies in between would send it again after a restart. The send pass writes first and
// marks the command after, so the runner looks at each write as it leaves: a frame is a
// command's when it is that command's link frame, its payload to its RTU's address in either
// form (the phone-number text in direct mode, the two-byte address in dial mode). What the
// match means for the command (its "sending" mark) is its life's to decide (CommandLife.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/Command.h"
#include "host/PtrArray.h"

namespace qvr::runner {

// The commands of the list, not yet marked sent, whose frame the bytes are; in list order.
// Two commands alike in RTU, address and payload are both named: nothing tells which one
// the pass took.
std::vector<CQVRCommand*> CommandsOfFrame(const PtrArray<CQVRCommand>& commands,
                                          const std::uint8_t* data, std::size_t length);

}  // namespace qvr::runner
