// The demo plays its RTUs and modem with qvr-rtu-sim on pseudo-terminals, which Windows does
// not have. Under Wine, the end-to-end tests run the Linux simulator against qvrhost.exe.
#include "Demo.h"

#include <cstdio>

namespace qvr::runner {

int RunDemo() {
    std::fprintf(stderr,
                 "qvrhost: --demo needs qvr-rtu-sim on pseudo-terminals and runs on Linux only\n");
    return 2;
}

}  // namespace qvr::runner
