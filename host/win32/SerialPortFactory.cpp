/*
 * Makes a Win32SerialPort behind the ISerialPort interface; the caller owns it.
 */
#include "host/SerialPortFactory.h"

#include "Win32SerialPort.h"

std::unique_ptr<ISerialPort> MakeSerialPort(const Text& device, const SerialSettings& settings) {
    return std::make_unique<Win32SerialPort>(device, settings);
}
