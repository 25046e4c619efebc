#!/usr/bin/env python3
"""Runs the COM port test program under Wine against a pseudo-terminal mapped as COM5.

The far end echoes every byte back, and closes the line (as a pulled adapter would) when a
line "HANGUP" comes. The program's exit status is this script's.

usage: serial_port_under_wine.py PROGRAM.exe [gtest options]
"""
import os
import subprocess
import sys
import threading
import tty

from wine_prefix import WinePrefix, stop_on_signals

HANGUP = b"HANGUP\n"


def echo(master, stop):
    seen = b""
    while not stop.is_set():
        try:
            data = os.read(master, 4096)
        except OSError:
            # EIO while no one holds the slave side (before the first open, between tests).
            stop.wait(0.02)
            continue
        if not data:
            continue
        seen = (seen + data)[-len(HANGUP):]
        if HANGUP in seen:
            os.close(master)
            return
        os.write(master, data)


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    if not os.path.isfile(sys.argv[1]):
        print("serial_port_under_wine: no program " + sys.argv[1], file=sys.stderr)
        return 1
    master, slave = os.openpty()
    slave_path = os.ttyname(slave)
    # Wine sets a COM port's speed and format on the Linux device but leaves its line
    # discipline as it is: the line is made raw here, as a serial line to an RTU is, and a
    # descriptor of the slave stays open so that Linux keeps that setting between the
    # program's opens (a pseudo-terminal's settings start afresh once nothing holds it).
    tty.setraw(slave)
    stop = threading.Event()
    with WinePrefix() as prefix:
        prefix.map_com_port(5, slave_path)
        thread = threading.Thread(target=echo, args=(master, stop), daemon=True)
        thread.start()
        env = dict(prefix.env, QVR_TEST_PORT="COM5", QVR_TEST_ABSENT_PORT="COM9",
                   QVR_TEST_PORT_IS_PTY="1", QVR_TEST_UNDER_WINE="1")
        result = subprocess.run(prefix.command(*sys.argv[1:]), env=env, timeout=240,
                                stdout=subprocess.PIPE, text=True, errors="replace")
        stop.set()
    sys.stdout.write(result.stdout)
    # Wine's own failures (a program or DLL that cannot be loaded) may still exit 0: the
    # test program must have run to its summary.
    if "[  PASSED  ]" not in result.stdout:
        print("serial_port_under_wine: the test program did not run to its end", file=sys.stderr)
        return 1
    return result.returncode


if __name__ == "__main__":
    stop_on_signals()
    sys.exit(main())
