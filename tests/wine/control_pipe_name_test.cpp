// The names the Windows runner takes for its control pipe, as --check and the start judge
// them.
#include <gtest/gtest.h>

#include <string>

#include "control/ControlPipe.h"

namespace {

using qvr::runner::CheckControlPipeName;

// The prefix up to and including the last backslash has 9 characters, so 247 more give the longest
// accepted name, 256, and 248 more give 257, which is refused. The word "pipe" may be in capitals
// and the name may hold a space.
TEST(ControlPipeName, OnlyTheLocalPipeFormWithoutABackslashInItsName) {
    const struct {
        std::string name;
        bool ok;
        std::string reason;
    } cases[] = {
        {"\\\\.\\pipe\\qvrhost", true, ""},
        {"\\\\.\\PIPE\\Site A", true, ""},
        {std::string("\\\\.\\pipe\\") + std::string(247, 'x'), true, ""},
        {std::string("\\\\.\\pipe\\") + std::string(248, 'x'), false, "at most 256 characters"},
        {"", false, "of the form"},
        {"\\\\.\\pipe\\", false, "of the form"},
        {"qvrhost", false, "of the form"},
        {"/run/qvrhost/control.sock", false, "of the form"},
        {"C:\\ProgramData\\qvr\\control", false, "of the form"},
        {"\\\\server\\pipe\\qvrhost", false, "of the form"},
        {"\\\\.\\pipe\\a\\b", false, "cannot hold a backslash"},
    };
    for (const auto& c : cases) {
        std::string reason;
        EXPECT_EQ(CheckControlPipeName(c.name, reason), c.ok) << c.name;
        // The expected reason is looked for as a part of the message, so the wording around it may
        // change without breaking the test.
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
    }
}

}  // namespace
