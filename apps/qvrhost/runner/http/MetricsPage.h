// /metrics: the host's counters in the Prometheus text format, from a snapshot of the
// channels and the counts the events gave.
#pragma once

#include <string>

#include "http/SiteMetrics.h"
#include "http/SiteSnapshot.h"

namespace qvr::runner::http {

std::string RenderMetrics(const SiteSnapshot& snapshot, const SiteCounts& counts);

}  // namespace qvr::runner::http
