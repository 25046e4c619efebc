/*
 * Opens files close-on-exec and without letting a terminal become the controlling one.
 */
#include "FileOpening.h"

#include <fcntl.h>

namespace qvr::runner {

int OpenForAppend(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
}

int OpenForReading(const std::string& path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

}  // namespace qvr::runner
