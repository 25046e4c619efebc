// The operating system's own error codes (errno on POSIX, GetLastError on Windows), for
// messages. Each system defines this in its own directory.
#pragma once

#include "QvrBaseApi.h"
#include "Text.h"

// The code's name and the system's text for it: "EIO: Input/output error",
// "ERROR_ACCESS_DENIED: Access is denied.". A code without a known name is given as a number.
QVRBASE_API Text DescribeSystemError(int code);
