"""qvrhost end to end: a direct-mode and a dial-mode channel on real pseudo-terminals,
the test playing the RTUs and the modem."""

import os
import re
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qvr_e2e import (PtyPair, Process, dial_config, link_frame, outcomes_told,  # noqa: E402
                     settled_counts_at_exit, two_byte_address, wakeup_stream, hexs)

QVRHOST = os.environ.get("QVRHOST", "qvrhost")
PLUGINS = os.environ.get("QVR_PLUGINS", "")

CONFIG = """
[host]
tick_ms = 50
reply_timeout = 3

[[port]]
number = 1
device = "{direct}"

[[port]]
number = 2
device = "{dialline}"

[[port]]
number = 3
device = "{modem}"

[[channel]]
name = "direct"
port = 1
param = "SLEEP:15,ACTIVE:1,CMD:3"

[[channel]]
name = "dial"
port = 2
dial = "DIALPORT:3,DIALTYPE:PSTN"

[[rtu]]
id = 7
address = 0x0107
callset = "GPRS_SERIAL(COM1)"

[[rtu]]
id = 8
address = 0x0108
callset = "GPRS_SERIAL(COM2)"

[[command]]   # 1: answered
rtu = 7
phone = "77"
param = 1

[[command]]   # 2: removed empty (a negative parameter gives no payload)
rtu = 7
phone = "77"
param = -1

[[command]]   # 3: sent, never answered
rtu = 7
phone = "77"
param = 4

[[command]]   # 4: dialled, then answered
rtu = 8
phone = "555"
param = 2
"""

ADDR7 = two_byte_address(0x0107)
ADDR8 = two_byte_address(0x0108)
ACK7 = link_frame(ADDR7, b"\x06")
ACK8 = link_frame(ADDR8, b"\x06")


def start_host(config_text, tmp, extra=()):
    path = os.path.join(tmp, "qvrhost.toml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(config_text)
    args = [QVRHOST, "--config", path]
    if PLUGINS:
        args += ["--plugins", PLUGINS]
    return Process(args + list(extra))


class TwoChannels(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qvrhost-e2e-")
        self.direct = PtyPair(os.path.join(self.tmp, "direct.tty"))
        self.dialline = PtyPair(os.path.join(self.tmp, "dialline.tty"))
        self.modem = PtyPair(os.path.join(self.tmp, "modem.tty"))
        config = CONFIG.format(direct=self.direct.link, dialline=self.dialline.link,
                               modem=self.modem.link)
        self.host = start_host(config, self.tmp, ["--log-dir", os.path.join(self.tmp, "logs")])

    def tearDown(self):
        if self.host.proc.poll() is None:
            self.host.terminate(signal.SIGKILL)
        for p in (self.direct, self.dialline, self.modem):
            p.close()

    def expect_bytes(self, pty, expected, timeout=10.0):
        got = pty.read_exactly(len(expected), timeout)
        self.assertEqual(hexs(got), hexs(expected), self.host.dump())

    def test_commands_travel_both_modes_and_settle(self):
        # Direct mode: the RTU was never in contact, so it is woken first; ACTIVE:1 later
        # both payload commands follow; the empty one is dropped by the channel.
        self.expect_bytes(self.direct, wakeup_stream(b"77"))
        self.expect_bytes(self.direct, link_frame(b"77", b"\x01\x00") +
                          link_frame(b"77", b"\x04\x00"), timeout=5)
        self.assertIsNotNone(self.host.wait_for_line("direct: send wakeup stream"))

        # The RTU answers once: acknowledged with 06, logged in hex, the oldest sent
        # command is answered; the other waits for the reply time-out.
        self.direct.write(link_frame(ADDR7, b"\xAA\x10"))
        self.expect_bytes(self.direct, ACK7)
        self.assertIsNotNone(self.host.wait_for_line("RTU 7: AA 10"), self.host.dump())

        # Dial mode: the modem gets the dial text, the log shows the dial and the modem's
        # answer; the connected RTU speaks first, is acknowledged and gets its command.
        self.expect_bytes(self.modem, b"ATDT555\r")
        self.assertIsNotNone(self.host.wait_for_line("dial: 开始拨号...555"), self.host.dump())
        self.modem.write(b"\r\nCONNECT 9600\r\n")
        self.assertIsNotNone(self.host.wait_for_line("dial: CONNECT 9600"), self.host.dump())
        self.dialline.write(link_frame(ADDR8, b"\x55"))
        self.expect_bytes(self.dialline, ACK8 + link_frame(ADDR8, b"\x02\x00"))
        self.dialline.write(link_frame(ADDR8, b"\x56"))
        self.expect_bytes(self.dialline, ACK8)

        self.assertIsNotNone(self.host.wait_for_line("command 3 (RTU 7, channel direct): unanswered",
                                                     "stderr", timeout=8), self.host.dump())
        self.assertIsNotNone(self.host.wait_for_line("command 4 (RTU 8, channel dial): answered",
                                                     "stderr"), self.host.dump())

        # Unplugged and put back: one line when the outage starts, one when it ends.
        self.direct.unplug()
        # Its path is gone with it: nothing can reach a freed terminal through it.
        self.assertFalse(os.path.lexists(self.direct.link))
        self.assertIsNotNone(self.host.wait_for_line("of channel direct lost", "stderr"),
                             self.host.dump())
        time.sleep(2.5)
        self.direct.plug()
        self.assertIsNotNone(self.host.wait_for_line("of channel direct reopened", "stderr"),
                             self.host.dump())

        self.assertEqual(self.host.terminate(signal.SIGTERM), 0, self.host.dump())
        if os.environ.get("QVR_E2E_VERBOSE"):
            print(self.host.dump())
        self.assertEqual(self.host.count("of channel direct lost", "stderr"), 1, self.host.dump())
        self.assertEqual(self.host.count("of channel direct reopened", "stderr"), 1)

        outcomes = outcomes_told(self.host.lines("stderr"))
        expected = {1: "answered", 2: "removed empty", 3: "unanswered", 4: "answered"}
        self.assertEqual(sorted(outcomes), sorted(expected), self.host.dump())
        for number, outcome in expected.items():
            self.assertTrue(outcomes[number].startswith(outcome + ","),
                            "%d %s\n%s" % (number, outcome, self.host.dump()))
        self.assertEqual(settled_counts_at_exit(self.host.lines("stderr")),
                         {"answered": 2, "unanswered": 1, "removed empty": 1}, self.host.dump())

        # The log directory holds each source's own lines.
        logs = os.path.join(self.tmp, "logs")
        with open(os.path.join(logs, "RTU_7.log"), encoding="utf-8") as f:
            self.assertIn("RTU 7: AA 10", f.read())
        with open(os.path.join(logs, "dial.log"), encoding="utf-8") as f:
            self.assertIn("CONNECT 9600", f.read())


class ModemOutage(unittest.TestCase):
    """The modem of a dial-mode channel missing at the start, plugged in, pulled out during
    a call and put back: each outage is told once when it starts and once when it ends, and
    the dials offered meanwhile reach the modem once it is there."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qvrhost-e2e-")
        self.dialline = PtyPair(os.path.join(self.tmp, "dialline.tty"))
        self.modem = PtyPair(os.path.join(self.tmp, "modem.tty"))
        self.modem.unplug()
        # Two commands of RTU 8, the second one due well after the first call is over.
        config = dial_config(self.dialline.link, self.modem.link, commands=((2, 0), (3, 12)))
        self.host = start_host(config, self.tmp)

    def tearDown(self):
        if self.host.proc.poll() is None:
            self.host.terminate(signal.SIGKILL)
        for p in (self.dialline, self.modem):
            p.close()

    def expect_bytes(self, pty, expected, timeout=10.0):
        got = pty.read_exactly(len(expected), timeout)
        self.assertEqual(hexs(got), hexs(expected), self.host.dump())

    def modem_line(self, rest):
        """The runner's line about modem port 3: its time, then exactly this."""
        return re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d qvrhost: modem port 3 \(" +
                          re.escape(self.modem.link) + r"\) " + rest + "$")

    def wait_for_modem_line(self, rest, timeout=10.0):
        pattern = self.modem_line(rest)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(pattern.match(l) for l in self.host.lines("stderr")):
                return True
            time.sleep(0.05)
        return False

    def count_modem_lines(self, rest):
        pattern = self.modem_line(rest)
        return sum(1 for l in self.host.lines("stderr") if pattern.match(l))

    def call_and_answer(self, param):
        """The modem connects; the RTU speaks, gets its command and answers it."""
        self.modem.write(b"\r\nCONNECT 9600\r\n")
        self.assertIsNotNone(self.host.wait_for_line("dial: CONNECT 9600"), self.host.dump())
        self.dialline.write(link_frame(ADDR8, b"\x55"))
        self.expect_bytes(self.dialline, ACK8 + link_frame(ADDR8, bytes([param, 0])))
        self.dialline.write(link_frame(ADDR8, b"\x56"))
        self.expect_bytes(self.dialline, ACK8)

    def plug_and_answer(self, end, param, number, timeout):
        """The modem is put back: the dial waiting for it arrives within timeout, the end of
        the outage is told, and the call carries command `number` to its answer."""
        self.modem.plug()
        self.expect_bytes(self.modem, b"ATDT555\r", timeout=timeout)
        self.assertTrue(self.wait_for_modem_line(end), self.host.dump())
        self.call_and_answer(param)
        self.assertIsNotNone(
            self.host.wait_for_line("command %d (RTU 8, channel dial): answered" % number,
                                    "stderr"), self.host.dump())

    def test_each_modem_outage_is_told_once_and_no_dial_is_lost(self):
        self.assertTrue(self.wait_for_modem_line(r"not present: no such device \(.+\)"),
                        self.host.dump())
        # The channel offers its dial at every pass meanwhile; the relay tries the missing
        # modem at most once a second, so a port back in place is found within one.
        time.sleep(2.5)
        self.plug_and_answer("opened", 2, 1, timeout=5)

        # Pulled out during the call, put back before the next command dials.
        self.modem.unplug()
        self.assertTrue(self.wait_for_modem_line(r"lost: device gone \(.+\)"), self.host.dump())
        time.sleep(0.5)
        self.plug_and_answer("reopened", 3, 2, timeout=20)

        self.assertEqual(self.host.terminate(signal.SIGTERM), 0, self.host.dump())
        for rest, count in ((r"not present: no such device \(.+\)", 1), ("opened", 1),
                            (r"lost: device gone \(.+\)", 1), ("reopened", 1)):
            self.assertEqual(self.count_modem_lines(rest), count, rest + "\n" + self.host.dump())
        self.assertEqual(self.host.count("modem port 3", "stderr"), 4, self.host.dump())
        self.assertEqual(self.host.count("dial: 开始拨号...555"), 2, self.host.dump())
        outcomes = outcomes_told(self.host.lines("stderr"))
        self.assertEqual(len(outcomes), 2, self.host.dump())
        for outcome in outcomes.values():
            self.assertTrue(outcome.startswith("answered, 1 attempt(s), 0 failed"),
                            self.host.dump())


class Stopping(unittest.TestCase):
    def test_sigterm_during_a_run_exits_0_and_closes_the_port(self):
        tmp = tempfile.mkdtemp(prefix="qvrhost-e2e-")
        line = PtyPair(os.path.join(tmp, "line.tty"))
        try:
            config = ('[[port]]\nnumber = 4\ndevice = "%s"\n'
                      '[[channel]]\nname = "only"\nport = 4\n' % line.link)
            host = start_host(config, tmp)
            self.assertIsNotNone(host.wait_for_line("started 1 channel", "stderr"), host.dump())
            host.proc.send_signal(signal.SIGUSR1)
            self.assertIsNotNone(host.wait_for_line("bytes-in", "stderr"), host.dump())
            self.assertEqual(host.proc.poll(), None, "SIGUSR1 only prints the status")
            self.assertEqual(host.terminate(signal.SIGTERM), 0, host.dump())
            self.assertIsNotNone(host.wait_for_line("stopped", "stderr"), host.dump())
            # The port is free again: a second runner can take it at once.
            second = start_host(config, tmp, ["--duration", "0.5"])
            self.assertEqual(second.wait(), 0, second.dump())
            self.assertEqual(second.count("lost", "stderr"), 0, second.dump())
        finally:
            line.close()

    def test_threads_carry_names_the_system_shows(self):
        tmp = tempfile.mkdtemp(prefix="qvrhost-e2e-")
        line = PtyPair(os.path.join(tmp, "line.tty"))
        try:
            config = ('[control]\nsocket = "%s"\n'
                      '[[port]]\nnumber = 4\ndevice = "%s"\n'
                      '[[channel]]\nname = "pump-station-north"\nport = 4\n'
                      % (os.path.join(tmp, "c.sock"), line.link))
            host = start_host(config, tmp)
            self.assertIsNotNone(host.wait_for_line("started 1 channel", "stderr"), host.dump())
            task = "/proc/%d/task" % host.proc.pid
            # The channel's name cut to the 15 bytes Linux keeps.
            wanted = {"pump-station-no", "control", "log writer", "log messages"}
            deadline = time.monotonic() + 10
            while True:
                names = set()
                for tid in os.listdir(task):
                    with open(os.path.join(task, tid, "comm"), encoding="utf-8") as f:
                        names.add(f.read().rstrip("\n"))
                # A thread names itself as it starts, which may be a moment after "started".
                if wanted <= names or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            self.assertLessEqual(wanted, names, host.dump())
            self.assertEqual(host.terminate(signal.SIGTERM), 0, host.dump())
        finally:
            line.close()

    def test_bad_configuration_exits_2_and_starts_nothing(self):
        tmp = tempfile.mkdtemp(prefix="qvrhost-e2e-")
        path = os.path.join(tmp, "bad.toml")
        with open(path, "w") as f:
            f.write('[[channel]]\nname = "x"\nport = 9\n')
        host = Process([QVRHOST, "--config", path] + (["--plugins", PLUGINS] if PLUGINS else []))
        self.assertEqual(host.wait(), 2)
        self.assertIn("%s:1: channel.port: no [[port]] with number 9" % path,
                      host.lines("stderr"))
        self.assertEqual(host.count("started", "stderr"), 0)

    def test_log_dir_is_made_with_its_parents_or_the_reason_named(self):
        # The port's device is missing: the runner starts all the same (it reopens later).
        config = ('[[port]]\nnumber = 1\ndevice = "/nonexistent/tty"\n'
                  '[[channel]]\nname = "x"\nport = 1\n')
        with tempfile.TemporaryDirectory(prefix="qvrhost-e2e-") as tmp:
            logs = os.path.join(tmp, "one", "two", "logs")
            host = start_host(config, tmp, ["--log-dir", logs])
            self.assertIsNotNone(host.wait_for_line("started 1 channel", "stderr"), host.dump())
            self.assertEqual(host.terminate(signal.SIGTERM), 0, host.dump())
            self.assertTrue(os.path.isdir(logs), host.dump())

            plain = os.path.join(tmp, "plain.txt")
            with open(plain, "w") as f:
                f.write("a file, not a directory\n")
            host = start_host(config, tmp, ["--log-dir", os.path.join(plain, "logs")])
            self.assertEqual(host.wait(), 2, host.dump())
            err = "\n".join(host.lines("stderr"))
            self.assertIn("qvrhost: --log-dir %s/logs: cannot create the directory: Not a "
                          "directory" % plain, err)
            self.assertEqual(host.count("started", "stderr"), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
