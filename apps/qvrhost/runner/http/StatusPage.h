// The site's page for a person at "/": the tables of channels, RTUs and the last commands,
// a strip per port of the last hour's outages and a plot of reply times, all rendered on the
// server (a browser without JavaScript sees them as they were at the request), with a small
// script of its own that keeps them live from /events. Nothing on it comes from elsewhere.
#pragma once

#include <cstdint>
#include <string>

#include "http/SiteMetrics.h"
#include "http/SiteSnapshot.h"

namespace qvr::runner::http {

// Text made safe inside HTML elements and quoted attributes.
std::string EscapeHtml(const std::string& text);
// "never", "12 s ago", "4 min ago", "3 h ago", "2 d ago".
std::string DescribeAge(std::int64_t lastContact, std::int64_t now);
// "ok", "sleep" (past the channel's SLEEP) or "silent" (past the configured silence).
const char* ContactClass(std::int64_t lastContact, std::int64_t now, int sleepSecs,
                         int silenceSecs);

// The whole page.
std::string RenderStatusPage(const SiteSnapshot& snapshot, const SiteCounts& counts);
// What the page's script draws from: the snapshot and the counts as one JSON object.
std::string PageStateJson(const SiteSnapshot& snapshot, const SiteCounts& counts);

}  // namespace qvr::runner::http
