// Where the running program lives, for finding what is installed beside it. Each system
// defines this in its own directory.
#pragma once

#include "QvrBaseApi.h"
#include "Text.h"

// The directory of the running executable, ending in the system's separator; empty when the
// system cannot tell.
QVRBASE_API Text ProgramDirectory();
