#include "config/ProgramArguments.h"

namespace qvr::runner {

// The bytes as given: a POSIX path is bytes, and the terminal shows UTF-8 as it is.
std::vector<std::string> ProgramArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void UseUtf8Console() {}

}  // namespace qvr::runner
