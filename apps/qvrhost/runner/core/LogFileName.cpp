/*
 * Turns a source's name into a log file name, byte by byte: "RTU 7" gives "RTU_7.log".
 */
#include "core/LogFileName.h"

namespace qvr::runner {

std::string LogFileNameOf(const std::string& source) {
    std::string name;
    for (char c : source) {
        const bool plain = c == '-' || c == '_' || c == '.' || (c >= '0' && c <= '9') ||
                           (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           static_cast<unsigned char>(c) >= 0x80;
        name += plain ? c : '_';
    }
    // An empty source gives "_.log" and ".a" gives "_.a.log".
    if (name.empty() || name[0] == '.') {
        name.insert(0, "_");
    }
    return name + ".log";
}

}  // namespace qvr::runner
