#include "FileOpening.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace qvr::runner {

// Binary: the lines are written as they are, "\n" not turned into "\r\n".
int OpenForAppend(const std::string& path) {
    return _open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}

// Binary: the configuration's bytes as they are, line ends included.
int OpenForReading(const std::string& path) {
    return _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

}  // namespace qvr::runner
