// What the demo runs: two simulated lines, four RTUs, six commands sent over the control
// socket, and the outcome each command and each RTU must end with.
#pragma once

#include <string>
#include <vector>

namespace qvr::runner {

struct DemoCommandPlan {
    int id = 0;  // the runner's command number: its place in the configuration, from 1
    int rtu = 0;
    std::string channel;
    std::string mode;             // "direct" or "dial"
    std::string shows;            // what it is there to show, for the opening overview
    std::string expectedOutcome;  // as the runner names it: "answered", "unanswered", ...
    int expectedAttempts = 0;
};

struct DemoRtuPlan {
    int id = 0;
    std::string role;      // how the simulator plays it
    int expectedAcks = 0;  // acknowledgement frames the simulator must have received
};

struct DemoScenario {
    std::vector<DemoCommandPlan> commands;
    std::vector<DemoRtuPlan> rtus;
};

const DemoScenario& TheDemoScenario();

// One of the scenario's commands as the demo sends it over the control socket: the request
// line, and how many seconds after the first one it goes.
struct DemoCommandSend {
    std::string request;
    int afterSecs = 0;
};
// In the order of their numbers: the runner numbers them as they come.
const std::vector<DemoCommandSend>& TheDemoCommands();

// The runner's configuration, with the lines published under dir.
std::string DemoConfigText(const std::string& dir);

// Arguments (after the program) of the simulator for the direct-mode line, and of the one
// for the dial-mode line with its modem.
std::vector<std::string> DirectLineSimArgs(const std::string& dir);
std::vector<std::string> DialLineSimArgs(const std::string& dir);

}  // namespace qvr::runner
