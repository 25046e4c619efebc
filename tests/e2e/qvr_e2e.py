"""Helpers for end-to-end tests: pseudo-terminal pairs published under a path, a process
whose stdout and stderr are collected line by line, and link-frame bytes."""

import os
import re
import signal
import subprocess
import threading
import time
import tty

DLE, SOH, ETX, SEP = 0x10, 0x01, 0x03, 0x2F


def link_frame(address: bytes, payload: bytes = b"") -> bytes:
    """10 01, address '/' payload with every 0x10 doubled, 10 03."""
    body = (address + bytes([SEP]) + payload).replace(b"\x10", b"\x10\x10")
    return bytes([DLE, SOH]) + body + bytes([DLE, ETX])


def two_byte_address(address: int) -> bytes:
    return bytes([address & 0xFF, (address >> 8) & 0xFF])


def wakeup_stream(text_address: bytes) -> bytes:
    return bytes([DLE, SOH]) + text_address + b"/012345678" + bytes([DLE, ETX])



DIAL_CHANNEL_CONFIG = """
[host]
tick_ms = 50
reply_timeout = {reply_timeout}

[[port]]
number = 2
device = "{line}"

[[port]]
number = 3
device = "{modem}"
{modem_settings}
[[channel]]
name = "dial"
port = 2
dial = "DIALPORT:3,DIALTYPE:PSTN"

[[rtu]]
id = 8
address = 0x0108
callset = "GPRS_SERIAL(COM2)"
"""

DIAL_COMMAND = """
[[command]]
rtu = 8
phone = "555"
param = {param}
after = {after}
"""


def dial_config(line, modem, reply_timeout=3, commands=((2, 0),), modem_settings=""):
    """A dial-mode channel "dial" on `line` (port 2) that dials RTU 8 (0x0108, phone 555)
    through the modem on `modem` (port 3), with one command of RTU 8 for each (param, after
    seconds) of `commands`; modem_settings: more lines of the modem's [[port]]."""
    config = DIAL_CHANNEL_CONFIG.format(line=line, modem=modem, reply_timeout=reply_timeout,
                                        modem_settings=modem_settings)
    return config + "".join(DIAL_COMMAND.format(param=p, after=a) for p, a in commands)

class PtyPair:
    """A pseudo-terminal whose far side is published as a symlink at `link`. The test holds
    the master; the program under test opens the link. replug() is a device pulled and put
    back: the old terminal hangs up and a new one appears at the same path."""

    def __init__(self, link: str):
        self.link = link
        self.master = -1
        self._open()

    def _open(self):
        self.master, slave = os.openpty()
        tty.setraw(self.master)
        tty.setraw(slave)
        path = os.ttyname(slave)
        self.slave_path = path
        os.close(slave)
        os.set_blocking(self.master, False)
        tmp = self.link + ".new"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(path, tmp)
        os.replace(tmp, self.link)

    def unplug(self):
        """The device is pulled: its path goes first, then the terminal. A link left behind
        would point at a freed /dev/pts/N that the system hands to the next program asking
        for a terminal (another test running in parallel), and the program under test would
        open that stranger's terminal."""
        if self.master < 0:
            return
        if os.path.lexists(self.link) and os.path.realpath(self.link) == self.slave_path:
            os.unlink(self.link)
        os.close(self.master)
        self.master = -1

    def plug(self):
        self._open()

    def write(self, data: bytes):
        os.write(self.master, data)

    def read_available(self) -> bytes:
        try:
            return os.read(self.master, 4096)
        except (BlockingIOError, OSError):
            return b""

    def read_exactly(self, expected_len: int, timeout: float) -> bytes:
        """Reads until expected_len bytes arrived or the time is up."""
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < expected_len and time.monotonic() < deadline:
            chunk = self.read_available()
            if chunk:
                data += chunk
            else:
                time.sleep(0.02)
        return data

    def close(self):
        self.unplug()
        if os.path.lexists(self.link):
            os.unlink(self.link)


class Process:
    """A program whose stdout and stderr are gathered as text lines while it runs."""

    def __init__(self, args, env=None):
        self.args = args
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env)
        self.stdout_lines = []
        self.stderr_lines = []
        self._lock = threading.Lock()
        self._readers = [
            threading.Thread(target=self._gather, args=(self.proc.stdout, self.stdout_lines)),
            threading.Thread(target=self._gather, args=(self.proc.stderr, self.stderr_lines)),
        ]
        for r in self._readers:
            r.daemon = True
            r.start()

    def _gather(self, stream, lines):
        for raw in iter(stream.readline, b""):
            with self._lock:
                lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def lines(self, which="stdout"):
        with self._lock:
            return list(self.stdout_lines if which == "stdout" else self.stderr_lines)

    def wait_for_line(self, needle: str, which="stdout", timeout=10.0) -> str:
        """The first line containing needle, or None when it did not come in time."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.lines(which):
                if needle in line:
                    return line
            if self.proc.poll() is not None:
                time.sleep(0.1)  # let the readers catch the last lines
                return next((l for l in self.lines(which) if needle in l), None)
            time.sleep(0.05)
        return None

    def count(self, needle: str, which="stdout") -> int:
        return sum(1 for line in self.lines(which) if needle in line)

    def terminate(self, sig=signal.SIGTERM, timeout=15.0) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait(timeout)

    def wait(self, timeout=30.0) -> int:
        rc = self.proc.wait(timeout=timeout)
        for r in self._readers:
            r.join(timeout=2)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rc

    def dump(self) -> str:
        return ("--- stdout ---\n" + "\n".join(self.lines("stdout")) +
                "\n--- stderr ---\n" + "\n".join(self.lines("stderr")))


def hexs(data: bytes) -> str:
    return " ".join("%02X" % b for b in data)


OUTCOME_LINE = re.compile(r"qvrhost: (?:at exit: )?command (\d+) \(RTU \d+, channel [^)]*\): (.*)$")


def outcomes_told(stderr_lines) -> dict:
    """{command number: outcome text after the colon} from the runner's stderr: the line each
    command's outcome is told in as it settles, or the exit report's line for one the stop left
    unsettled. A command told twice is a fault."""
    out = {}
    for line in stderr_lines:
        m = OUTCOME_LINE.search(line)
        if m:
            number = int(m.group(1))
            if number in out:
                raise AssertionError("command %d told twice: %r and %r"
                                     % (number, out[number], m.group(2)))
            out[number] = m.group(2)
    return out


def settled_counts_at_exit(stderr_lines) -> dict:
    """{outcome: count} from the exit report's "N command(s) settled: A answered, ..." line;
    None when there is no such line."""
    for line in stderr_lines:
        m = re.search(r"at exit: (\d+) command\(s\) settled(?:: (.*))?$", line)
        if m:
            counts = {}
            for part in (m.group(2) or "").split(", "):
                if part:
                    n, outcome = part.split(" ", 1)
                    counts[outcome] = int(n)
            return counts
    return None


def parse_metrics(text):
    """{'name{labels}': value} of every sample line."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            out[series] = float(value)
    return out
