// The page's own style sheet and script, compiled in: the page fetches nothing else.
#pragma once

namespace qvr::runner::http {

extern const char kPageStyle[];
extern const char kPageScript[];

}  // namespace qvr::runner::http
