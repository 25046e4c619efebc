// Log texts of command sending, reported with the kinds of host/HostSeams.h. The texts are
// GBK bytes.
#pragma once

#include "host/HostSeams.h"

namespace qvr::channel {

// Appended to both log lines of a transmission whose write failed. "...失败!"
constexpr char kWriteFailedSuffix[] = "\x2E\x2E\x2E\xCA\xA7\xB0\xDC\x21";

constexpr char kWakeupSent[] = "send wakeup stream";

// "开始拨号..." followed by the number.
constexpr char kDialStarted[] = "\xBF\xAA\xCA\xBC\xB2\xA6\xBA\xC5\x2E\x2E\x2E";
// "拨号端口不存在"
constexpr char kNoSuchDialPort[] = "\xB2\xA6\xBA\xC5\xB6\xCB\xBF\xDA\xB2\xBB\xB4\xE6\xD4\xDA";
// "拨号号码无效" followed by the number, refused bytes written as \xHH.
constexpr char kNumberNotDialable[] = "\xB2\xA6\xBA\xC5\xBA\xC5\xC2\xEB\xCE\xDE\xD0\xA7";

}  // namespace qvr::channel
