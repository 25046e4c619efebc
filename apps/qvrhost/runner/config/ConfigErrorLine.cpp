/*
 * Builds the one line of a configuration error, escaping file, key and message separately so that
 * none can break it.
 */
#include "config/ConfigErrorLine.h"

#include "core/TextCodec.h"

namespace qvr::runner {

std::string ConfigErrorLine(const Text& file, int line, const std::string& key,
                            const std::string& what) {
    return EscapeControlBytes(file) + ":" + std::to_string(line) + ": " + EscapeControlBytes(key) +
           ": " + EscapeControlBytes(what);
}

}  // namespace qvr::runner
