#include "SerialPort.h"

#include "SystemError.h"

namespace {

const char* KindText(PortError error) {
    switch (error) {
        case PortError::None:
            return "no error";
        case PortError::NotFound:
            return "no such device";
        case PortError::Busy:
            return "held by another program";
        case PortError::Permission:
            return "permission denied";
        case PortError::BadSettings:
            return "settings refused by the device";
        case PortError::Gone:
            return "device gone";
        case PortError::Io:
            return "I/O error";
        case PortError::NotOpen:
            return "port not open";
    }
    return "unknown error";
}

}  // namespace

Text DescribePortStatus(const PortStatus& status) {
    Text text = KindText(status.error);
    // A port held elsewhere is a fact about the other program; its system code (EAGAIN from
    // the lock, EBUSY from TIOCEXCL) tells the reader nothing more.
    if (status.sysError != 0 && status.error != PortError::Busy) {
        text += " (" + DescribeSystemError(status.sysError) + ")";
    }
    return text;
}
