"""qvrhost against qvr-rtu-sim: both programs run for real, on the simulator's pseudo-terminals.
Each test class is its own ctest entry (run in parallel), with its own temporary directory."""

import os
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qvr_e2e import (Process, dial_config, hexs, link_frame, outcomes_told,  # noqa: E402
                     two_byte_address, wakeup_stream)

QVRHOST = os.environ.get("QVRHOST", "qvrhost")
SIM = os.environ.get("QVR_RTU_SIM", "qvr-rtu-sim")
PLUGINS = os.environ.get("QVR_PLUGINS", "")


class TimedProcess(Process):
    """A Process that also notes when each stdout line arrived (monotonic seconds)."""

    def __init__(self, args):
        self.arrivals = []
        super().__init__(args)

    def _gather(self, stream, lines):
        for raw in iter(stream.readline, b""):
            with self._lock:
                lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                if lines is self.stdout_lines:
                    self.arrivals.append(time.monotonic())

    def arrival_of(self, line: str) -> float:
        with self._lock:
            return self.arrivals[self.stdout_lines.index(line)]

    def summary(self, rtu: int) -> dict:
        """The simulator's SUMMARY line of one RTU as a dict of ints."""
        prefix = "SUMMARY rtu=%d " % rtu
        line = next((l for l in self.lines() if l.startswith(prefix)), None)
        if line is None:
            return {}
        return {k: int(v) for k, v in (w.split("=") for w in line.split()[1:])}


def rx(frame: bytes) -> str:
    return "RX link " + hexs(frame)


class SimTest(unittest.TestCase):
    """Starts one simulator and the runner on a configuration for it; stops both."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qvr-sim-e2e-")
        self.line = os.path.join(self.tmp, "line.tty")
        self.modem = os.path.join(self.tmp, "modem.tty")
        self.sim = None
        self.host = None

    def tearDown(self):
        for p in (self.host, self.sim):
            if p is not None and p.proc.poll() is None:
                p.terminate(signal.SIGKILL)

    def start_sim(self, rtus, extra=()):
        args = [SIM, "--link", self.line]
        for r in rtus:
            args += ["--rtu", r]
        self.sim = TimedProcess(args + list(extra))
        self.assertIsNotNone(self.sim.wait_for_line("READY", timeout=5), self.sim.dump())

    def start_host(self, config, extra=()):
        path = os.path.join(self.tmp, "qvrhost.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(config)
        args = [QVRHOST, "--config", path] + (["--plugins", PLUGINS] if PLUGINS else [])
        self.host = Process(args + list(extra))

    def stop_all(self):
        """SIGTERM to the runner, then to the simulator; both must exit 0."""
        self.assertEqual(self.host.terminate(), 0, self.host.dump())
        time.sleep(0.3)  # the simulator reads what the runner wrote last
        self.assertEqual(self.sim.terminate(), 0, self.sim.dump())

    def outcomes_told(self):
        """{command number: outcome text after the colon}: each command's one outcome, from the
        runner's line as it settled or, for one the stop left unsettled, from the exit report."""
        return outcomes_told(self.host.lines("stderr"))

    def dump(self):
        return self.host.dump() + "\n--- simulator ---\n" + "\n".join(self.sim.lines())


DIRECT_CONFIG = """
[host]
tick_ms = 50
reply_timeout = {reply_timeout}

[[port]]
number = 1
device = "{line}"

[[channel]]
name = "direct"
port = 1
param = "SLEEP:30,ACTIVE:{active},CMD:{cmd}"
cmd_interval = {cmd_interval}

[[rtu]]
id = 7
address = 0x0107
callset = "GPRS_SERIAL(COM1)"
"""


def command(rtu=7, phone="77", param=1, after=0, exclusive=False):
    return ("\n[[command]]\nrtu = %d\nphone = \"%s\"\nparam = %d\nafter = %d\nexclusive = %s\n"
            % (rtu, phone, param, after, "true" if exclusive else "false"))


def direct_config(line, commands, active=1, reply_timeout=3, cmd_interval=1, cmd=3):
    return DIRECT_CONFIG.format(line=line, active=active, reply_timeout=reply_timeout,
                                cmd_interval=cmd_interval, cmd=cmd) + "".join(commands)


ADDR7 = two_byte_address(0x0107)
ACK7 = link_frame(ADDR7, b"\x06")


class DirectSleepingRtu(SimTest):
    def test_wakeup_then_active_wait_then_frame_reply_and_ack(self):
        self.start_sim(["7:0x0107:77:sleep,awake=20"])
        self.start_host(direct_config(self.line, [command(param=0x1234)], active=2))

        wake, frame = rx(wakeup_stream(b"77")), rx(link_frame(b"77", b"\x34\x12"))
        self.assertIsNotNone(self.sim.wait_for_line(rx(ACK7), timeout=10), self.dump())
        self.assertIsNotNone(self.host.wait_for_line("answered", "stderr", timeout=5),
                             self.dump())
        self.stop_all()

        lines = self.sim.lines()
        received = [l for l in lines if l.startswith("RX link")]
        self.assertEqual(received, [wake, frame, rx(ACK7)], self.dump())
        self.assertIn("TX link " + hexs(link_frame(ADDR7, b"OK")), lines)
        # The frame waits ACTIVE (2 s) after the wake-up; whole-second clocks make it 1-3 s.
        gap = self.sim.arrival_of(frame) - self.sim.arrival_of(wake)
        self.assertGreaterEqual(gap, 1.0, self.dump())
        self.assertLess(gap, 3.5, self.dump())
        self.assertEqual(self.sim.summary(7)["acks"], 1, self.dump())
        self.assertEqual(self.sim.summary(7)["ignored"], 0, self.dump())
        self.assertIn("send wakeup stream", "\n".join(self.host.lines()))
        self.assertIn("RTU 7: 4F 4B", "\n".join(self.host.lines()))
        self.assertTrue(self.outcomes_told()[1].startswith("answered, 1 attempt(s), 0 failed"),
                        self.dump())


class DialMode(SimTest):
    def test_dial_text_then_the_frame_once_the_rtu_connected(self):
        self.start_sim(["8:0x0108:555:sleep,unsolicited"], ["--modem", self.modem])
        self.start_host(dial_config(self.line, self.modem))

        addr8 = two_byte_address(0x0108)
        frame = rx(link_frame(addr8, b"\x02\x00"))
        self.assertIsNotNone(self.sim.wait_for_line(frame, timeout=10), self.dump())
        self.assertIsNotNone(self.host.wait_for_line("dial: 开始拨号...555"), self.dump())
        self.assertIsNotNone(self.host.wait_for_line("answered", "stderr", timeout=5),
                             self.dump())
        self.stop_all()

        lines = self.sim.lines()
        self.assertIn("RX modem ATDT555\\r", lines)
        dialled = lines.index("RX modem ATDT555\\r")
        connected = lines.index("RTU 8 connected by dial, sends a frame")
        self.assertLess(dialled, connected)
        self.assertLess(connected, lines.index(frame), "the frame comes after the connection")
        self.assertIn("dial: CONNECT 9600", "\n".join(self.host.lines()))
        # Its unsolicited frame and its reply were both acknowledged.
        self.assertEqual(self.sim.summary(8)["acks"], 2, self.dump())
        self.assertEqual(self.host.count("dial: 开始拨号"), 1, self.dump())
        self.assertTrue(self.outcomes_told()[1].startswith("answered, 1 attempt(s)"),
                        self.dump())


class DialHangUp(SimTest):
    """Commands 15 s apart to a dialled RTU whose calls the relay hangs up after 8 idle
    seconds: each command finds the call down and dials again."""

    def test_after_each_hang_up_the_next_command_dials_again(self):
        self.start_sim(["8:0x0108:555:sleep,awake=300,dial=ok,unsolicited"],
                       ["--modem", self.modem])
        commands = [command(rtu=8, phone="555", param=n, after=15 * (n - 1)) for n in (1, 2, 3)]
        self.start_host(dial_config(self.line, self.modem, reply_timeout=5, commands=(),
                                    modem_settings="hangup_after = 8\n") +
                        "".join(commands))
        addr8 = two_byte_address(0x0108)
        # The third call is hung up 8 s after its last byte, about 39 s after the start.
        self.assertIsNotNone(self.host.wait_for_line("command 3 (RTU 8, channel dial): answered",
                                                     "stderr", timeout=40), self.dump())
        deadline = time.monotonic() + 15
        while self.sim.count("RX modem ATH\\r") < 3 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.stop_all()

        self.assertEqual(self.sim.count("RX modem ATDT555\\r"), 3, self.dump())
        self.assertEqual(self.sim.count("RX modem ATH\\r"), 3, self.dump())
        self.assertEqual(self.host.count("dial: 开始拨号...555"), 3, self.dump())
        outcomes = self.outcomes_told()
        for n in (1, 2, 3):
            self.assertTrue(outcomes[n].startswith("answered, 1 attempt(s), 0 failed"),
                            "%d: %s\n%s" % (n, outcomes[n], self.dump()))

        # In the simulator's order of events, every command frame lies within a call: after a
        # CONNECT and before the hang-up that follows it; each dial follows a hang-up.
        frames = {rx(link_frame(addr8, bytes([n, 0]))): n for n in (1, 2, 3)}
        call_up = False
        seen = []
        for line in self.sim.lines():
            if line.startswith("TX modem") and "CONNECT" in line:
                call_up = True
            elif line == "RX modem ATH\\r":
                call_up = False
            elif line == "RX modem ATDT555\\r":
                self.assertFalse(call_up, "dialled while a call was up\n" + self.dump())
            elif line in frames:
                self.assertTrue(call_up, "%s with no call up\n%s" % (line, self.dump()))
                seen.append(frames[line])
        self.assertEqual(seen, [1, 2, 3], self.dump())
        summary = self.sim.summary(8)
        self.assertEqual(summary["received"], 3, self.dump())
        self.assertEqual(summary["answered"], 3, self.dump())
        self.assertEqual(summary["ignored"], 0, self.dump())
        self.assertEqual(summary["dials"], 3, self.dump())


class SplitReply(SimTest):
    def test_a_reply_written_in_pieces_is_one_frame(self):
        self.start_sim(["7:0x0107:77:split=4,reply=AA1055"])
        self.start_host(direct_config(self.line, [command(param=1)], active=0))

        self.assertIsNotNone(self.sim.wait_for_line(rx(ACK7), timeout=10), self.dump())
        self.assertIsNotNone(self.host.wait_for_line("answered", "stderr", timeout=5),
                             self.dump())
        self.stop_all()
        pieces = [l for l in self.sim.lines() if l.startswith("TX link")]
        self.assertEqual(len(pieces), 4, self.dump())
        self.assertEqual(self.host.count("RTU 7: AA 10 55"), 1, self.dump())
        self.assertEqual(self.sim.summary(7)["acks"], 1, self.dump())


class GarbledReply(SimTest):
    def test_the_garbled_reply_is_ignored_and_the_next_good_one_handled(self):
        self.start_sim(["7:0x0107:77:garble=1"])
        # Two commands one after the other (the second waits for the first to settle): the
        # first one's reply is garbled, so it ends unanswered; the second's reply is good.
        self.start_host(direct_config(self.line, [command(param=1),
                                                  command(param=2, exclusive=True)],
                                      active=0, reply_timeout=2, cmd_interval=0))

        self.assertIsNotNone(self.host.wait_for_line("command 2 (RTU 7, channel direct): ",
                                                     "stderr", timeout=10), self.dump())
        self.stop_all()
        outcomes = self.outcomes_told()
        self.assertTrue(outcomes[1].startswith("unanswered, 1 attempt(s)"), self.dump())
        self.assertTrue(outcomes[2].startswith("answered, 1 attempt(s)"), self.dump())
        # One frame handled, one acknowledgement: the garbled bytes were no frame.
        self.assertEqual(self.host.count("RTU 7: 4F 4B"), 1, self.dump())
        self.assertEqual(self.sim.summary(7)["garbled"], 1, self.dump())
        self.assertEqual(self.sim.summary(7)["acks"], 1, self.dump())
        self.assertEqual([l for l in self.sim.lines() if l.startswith("RX link")],
                         [rx(wakeup_stream(b"77")), rx(link_frame(b"77", b"\x01\x00")),
                          rx(link_frame(b"77", b"\x02\x00")), rx(ACK7)], self.dump())


class Replug(SimTest):
    def test_a_two_second_replug_loses_no_command(self):
        # The line goes away 2 s in and comes back 2 s later; commands are due before,
        # during and after the outage.
        self.start_sim(["7:0x0107:77"], ["--replug", "2", "--unplugged", "2"])
        params = {1: (0x11, 0), 2: (0x12, 1), 3: (0x13, 3), 4: (0x14, 4), 5: (0x15, 6)}
        # CMD:10 keeps the RTU "in contact" across the outage, however late the reopen comes
        # on a loaded machine (at most once a second), so the commands due meanwhile go out
        # as soon as the line is back instead of waiting for the SLEEP wake-up.
        self.start_host(direct_config(self.line, [command(param=p, after=a)
                                                  for p, a in params.values()],
                                      active=0, reply_timeout=3, cmd=10))

        self.assertIsNotNone(self.sim.wait_for_line("UNPLUG", timeout=5), self.dump())
        self.assertIsNotNone(self.host.wait_for_line("of channel direct lost", "stderr",
                                                     timeout=5), self.dump())
        self.assertIsNotNone(self.host.wait_for_line("of channel direct reopened", "stderr",
                                                     timeout=8), self.dump())
        deadline = time.monotonic() + 10
        while (time.monotonic() < deadline and
               self.host.count("answered", "stderr") < len(params)):
            time.sleep(0.1)
        self.stop_all()

        self.assertEqual(self.host.count("of channel direct lost", "stderr"), 1, self.dump())
        self.assertEqual(self.host.count("of channel direct reopened", "stderr"), 1, self.dump())
        outcomes = self.outcomes_told()
        self.assertEqual(sorted(outcomes), sorted(params), self.dump())
        for number, outcome in outcomes.items():
            self.assertTrue(outcome.startswith("answered, 1 attempt(s), 0 failed"),
                            "command %d: %s\n%s" % (number, outcome, self.dump()))
        self.assertEqual(self.host.count("given up", "stderr"), 0, self.dump())
        # None sent twice: each payload reached the simulator exactly once.
        received = [l for l in self.sim.lines() if l.startswith("RX link")]
        for p, _ in params.values():
            self.assertEqual(received.count(rx(link_frame(b"77", bytes([p, 0])))), 1,
                             "payload %02X\n%s" % (p, self.dump()))
        # The commands due while the line was gone went out on the new line.
        lines = self.sim.lines()
        republished = [i for i, l in enumerate(lines) if l.startswith("LINK ")][-1]
        for p in (0x13, 0x14):
            self.assertGreater(lines.index(rx(link_frame(b"77", bytes([p, 0])))), republished,
                               self.dump())


class Demo(unittest.TestCase):
    def test_the_demo_ends_with_every_outcome_as_expected(self):
        demo = Process([QVRHOST, "--demo"])
        rc = demo.wait(timeout=60)
        self.assertEqual(rc, 0, demo.dump())
        out = demo.lines()
        self.assertIn("Every command and every RTU ended as expected.", out, demo.dump())
        rows = [l for l in out if l.startswith("  ") and l.rstrip().endswith("ok")]
        self.assertEqual(len(rows), 6, demo.dump())  # the command rows of the table
        self.assertEqual(demo.lines("stderr"), [], demo.dump())


if __name__ == "__main__":
    unittest.main(verbosity=2)
