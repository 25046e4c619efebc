// The one place that picks the serial-port backend: everything above it sees ISerialPort
// only. Each system defines MakeSerialPort in its own directory.
#pragma once

#include <memory>

#include "QvrBaseApi.h"
#include "SerialPort.h"
#include "SerialSettings.h"
#include "Text.h"

// The port named by a configured device: a device path on POSIX ("/dev/ttyUSB0"), a COM port
// on Windows ("COM5" or "\\.\COM12"). Nothing is opened yet.
QVRBASE_API std::unique_ptr<ISerialPort> MakeSerialPort(const Text& device,
                                                        const SerialSettings& settings);
