// The names Windows keeps for its devices. A file whose name is one of them, on any directory,
// is the device: a log file named "COM3.log" writes to the serial port COM3, "NUL.log" loses
// every line. Names that become file names are checked against them on every system, so that
// a configuration means the same on both.
#pragma once

#include <string>

namespace qvr::runner {

// True for CON, PRN, AUX, NUL, COM1-COM9 and LPT1-LPT9 in any case, with or without an
// extension ("com3.toml", "NUL.log") and with trailing dots or spaces ("CON.", "AUX ").
bool IsWindowsDeviceName(const std::string& fileName);

}  // namespace qvr::runner
