// qvrhost --demo: the whole road of a command without hardware. Two RTU simulators on
// pseudo-terminals, the runner on a temporary configuration, the logs narrated, a summary
// table, and exit 0 only when every command and every RTU ended as expected.
#pragma once

namespace qvr::runner {

// The exit status: 0 when everything happened as expected, 1 otherwise.
int RunDemo();

}  // namespace qvr::runner
