// Narrates the demo's output for a newcomer: every line as it came, and after the first line
// of each kind a short indented explanation of what it means.
#pragma once

#include <set>
#include <string>

namespace qvr::runner {

enum class DemoOrigin {
    HostLog,     // qvrhost's stdout: channel and RTU log lines
    HostRunner,  // qvrhost's stderr: the runner's own messages
    Simulator,   // a qvr-rtu-sim's stdout
};

// The kind of a line, or "" for a line that needs no explanation. Pure.
std::string KindOfLine(DemoOrigin origin, const std::string& line);

// The explanation of a kind ("" for none).
std::string ExplainKind(const std::string& kind);

class DemoNarrator {
public:
    // The text to print for one line: the line under its tag, then, the first time its kind
    // is seen, the explanation indented below it. Ends with a newline.
    std::string Narrate(DemoOrigin origin, const std::string& tag, const std::string& line);

private:
    std::set<std::string> m_explained;
};

}  // namespace qvr::runner
