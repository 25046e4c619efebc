/*
 * Finds the running program's directory, final slash included, or gives an empty text when
 * /proc/self/exe cannot be read.
 */
#include "host/ProgramLocation.h"

#include <limits.h>
#include <unistd.h>

Text ProgramDirectory() {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return Text();
    }
    Text dir(exe, static_cast<std::size_t>(n));
    dir.erase(dir.find_last_of('/') + 1);
    return dir;
}
