// What a libmosquitto result code means, as a runner line says it: errno's text for a system
// error, the keep-alive time-out and a failed TLS check named as such (the latter with the
// ca_file the certificate was checked against), the library's own text for the rest.
#pragma once

#include <string>

namespace qvr::runner {

// err: errno as it was right after the call that failed; caFile: as configured, empty for the
// system's authorities.
std::string MosquittoReason(int rc, int err, const std::string& caFile);

}  // namespace qvr::runner
