// The program's command line and console in UTF-8, the text of every path inside the runner.
// Each system defines these in its own directory: on Windows the C library's argv holds the
// arguments in the code page ("日志" becomes "??") and the console shows its code page's
// characters, so both come from and go to the system in UTF-16 or UTF-8 instead.
#pragma once

#include <string>
#include <vector>

namespace qvr::runner {

// argv[0] .. argv[argc - 1] as UTF-8 text.
std::vector<std::string> ProgramArguments(int argc, char** argv);
// Output written as UTF-8 bytes shows as those characters on the console (until exit).
void UseUtf8Console();

}  // namespace qvr::runner
