/*
 * Makes a PosixSerialPort behind the ISerialPort interface; the caller owns it.
 */
#include "host/SerialPortFactory.h"

#include "PosixSerialPort.h"

std::unique_ptr<ISerialPort> MakeSerialPort(const Text& device, const SerialSettings& settings) {
    return std::make_unique<PosixSerialPort>(device, settings);
}
