// The control pipe of the Windows build: its name, who may open it, and who is on the other
// end of a connection.
//
// The pipe admits SYSTEM, the Administrators, the account the runner runs as and, when
// [control] group names one, that local group (the Windows form of a socket's mode 0660);
// the group may read and write but not create instances of the pipe, so no one but the runner
// can serve on its name. Remote clients are refused.
#pragma once

#include <string>

namespace qvr::runner {

// "\\.\pipe\qvrhost".
extern const char kDefaultControlPipe[];

// A name of the form \\.\pipe\NAME (NAME without a backslash, the whole at most 256
// characters); false with a reason.
bool CheckControlPipeName(const std::string& name, std::string& reason);

// The security descriptor of the pipe in SDDL, for the runner's own account and the group
// (a string SID, or empty for none); false with a reason.
bool ControlPipeSddl(const std::string& groupSid, std::string& sddl, std::string& error);

// The SID of a group LookUpGroup found, by the number it gave; "" for -1.
std::string ControlGroupSid(long group);

// "control pipe (pid 4242, account HOST\\operator)": the client of a connected pipe instance
// (a HANDLE), by its process and that process's account; what cannot be read is left out.
std::string DescribePipeClient(void* pipe);

}  // namespace qvr::runner
