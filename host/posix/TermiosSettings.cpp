/*
 * Translates serial settings into termios flags. BuildTermios first refuses what this system
 * cannot express, then puts the structure in raw mode and lays character size, stop bits, parity
 * and speed over it. It changes the structure in memory only; applying it to a device is left to
 * the caller. The order matters, because cfmakeraw itself sets eight data bits and clears parity,
 * and would undo those settings if it ran later.
 */
#include "TermiosSettings.h"

namespace {

// The rate must match a constant exactly, with no rounding to a neighbour: 115200 gives B115200,
// while 250000 returns false and leaves speed unset.
bool SpeedOf(int baud, speed_t& speed) {
    switch (baud) {
        case 50:
            speed = B50;
            return true;
        case 75:
            speed = B75;
            return true;
        case 110:
            speed = B110;
            return true;
        case 134:
            speed = B134;
            return true;
        case 150:
            speed = B150;
            return true;
        case 200:
            speed = B200;
            return true;
        case 300:
            speed = B300;
            return true;
        case 600:
            speed = B600;
            return true;
        case 1200:
            speed = B1200;
            return true;
        case 1800:
            speed = B1800;
            return true;
        case 2400:
            speed = B2400;
            return true;
        case 4800:
            speed = B4800;
            return true;
        case 9600:
            speed = B9600;
            return true;
        case 19200:
            speed = B19200;
            return true;
        case 38400:
            speed = B38400;
            return true;
        case 57600:
            speed = B57600;
            return true;
        case 115200:
            speed = B115200;
            return true;
        case 230400:
            speed = B230400;
            return true;
#if defined(B460800)
        // The rates from here up are compiled in or left out together, on the strength of B460800
        // alone.
        case 460800:
            speed = B460800;
            return true;
        case 500000:
            speed = B500000;
            return true;
        case 576000:
            speed = B576000;
            return true;
        case 921600:
            speed = B921600;
            return true;
        case 1000000:
            speed = B1000000;
            return true;
        case 1152000:
            speed = B1152000;
            return true;
        case 1500000:
            speed = B1500000;
            return true;
        case 2000000:
            speed = B2000000;
            return true;
        case 2500000:
            speed = B2500000;
            return true;
        case 3000000:
            speed = B3000000;
            return true;
        case 3500000:
            speed = B3500000;
            return true;
        case 4000000:
            speed = B4000000;
            return true;
#endif
        default:
            return false;
    }
}

tcflag_t CharacterSizeOf(int dataBits) {
    switch (dataBits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            // Any count other than 5, 6 or 7 ends up as eight bits; nothing is refused here.
            return CS8;
    }
}

void ApplyParity(termios& tio, Parity parity) {
    // Old parity bits go first, since the cases below only add: a PARODD left over would turn Even
    // into odd parity.
    tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
#if defined(CMSPAR)
    tio.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
    switch (parity) {
        case Parity::None:
            break;
        case Parity::Odd:
            tio.c_cflag |= PARENB | PARODD;
            break;
        case Parity::Even:
            tio.c_cflag |= PARENB;
            break;
#if defined(CMSPAR)
        case Parity::Mark:
            // With CMSPAR the parity bit is constant, and PARODD picks its value: set for mark
            // (1), clear for space (0).
            tio.c_cflag |= PARENB | PARODD | CMSPAR;
            break;
        case Parity::Space:
            tio.c_cflag |= PARENB | CMSPAR;
            break;
#else
        case Parity::Mark:
        case Parity::Space:
            // Not reached through BuildTermios, which has already refused both parities when
            // CMSPAR is missing.
            break;
#endif
    }
}

}  // namespace

bool BuildTermios(const SerialSettings& settings, termios& tio) {
    speed_t speed;
    if (!SpeedOf(settings.baud, speed)) {
        return false;
    }
#if !defined(CMSPAR)
    if (settings.parity == Parity::Mark || settings.parity == Parity::Space) {
        return false;
    }
#endif
    // This edits the flags already in tio rather than filling it from nothing, so tio must hold
    // initialised values on entry.
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | CRTSCTS);
    tio.c_cflag |= CharacterSizeOf(settings.dataBits) | CLOCAL | CREAD;
    if (settings.stopBits == StopBits::Two) {
        tio.c_cflag |= CSTOPB;
    }
    ApplyParity(tio, settings.parity);
    // cfmakeraw turns off IXON only; IXOFF and IXANY have to be cleared here as well.
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With VMIN at 1, a non-blocking read of an idle line fails with EAGAIN; at 0 it would return
    // 0, which looks like end of file.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    return cfsetispeed(&tio, speed) == 0 && cfsetospeed(&tio, speed) == 0;
}
