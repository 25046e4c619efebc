"""qvrhost.exe under Wine against the Linux qvr-rtu-sim: the simulator's pseudo-terminals are
linked into a fresh Wine prefix as COM ports, and the runner is configured with device =
"COM5" and the like. Each test class is its own ctest entry with its own prefix. Where a
native qvrhost is given (QVRHOST_NATIVE), the same scenario runs with it too, and the bytes
that reached the simulator must be the same."""

import os
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from qvr_e2e import (Process, dial_config, hexs, link_frame, two_byte_address,  # noqa: E402
                     wakeup_stream)
from wine_prefix import (RunningProcesses, ScratchDir, WinePrefix,  # noqa: E402
                         stop_on_signals)

QVRHOST_EXE = os.environ.get("QVRHOST_EXE", "qvrhost.exe")
QVRHOST_NATIVE = os.environ.get("QVRHOST_NATIVE", "")
NATIVE_PLUGINS = os.environ.get("QVR_NATIVE_PLUGINS", "")
SIM = os.environ.get("QVR_RTU_SIM", "qvr-rtu-sim")


def rx(frame: bytes) -> str:
    return "RX link " + hexs(frame)


def summary(sim, rtu):
    """The simulator's SUMMARY line of one RTU as a dict of ints."""
    prefix = "SUMMARY rtu=%d " % rtu
    line = next((l for l in sim.lines() if l.startswith(prefix)), "")
    return {k: int(v) for k, v in (w.split("=") for w in line.split()[1:])}


DIRECT_CONFIG = """
[host]
tick_ms = 50
reply_timeout = 3

[[port]]
number = 1
device = "{line}"

[[channel]]
name = "direct"
port = 1
param = "SLEEP:30,ACTIVE:2,CMD:3"
cmd_interval = 1

[[rtu]]
id = 7
address = 0x0107
callset = "GPRS_SERIAL(COM1)"

[[command]]
rtu = 7
phone = "77"
param = 0x1234
"""


class WineTest(unittest.TestCase):
    """A temporary directory, a Wine prefix, and the processes of one scenario."""

    def setUp(self):
        # Taken away in the reverse order, also when a later step of the set-up fails: the
        # processes first, then the prefix with every process of its own, then the files.
        scratch = ScratchDir()
        self.addCleanup(scratch.close)
        self.tmp = scratch.path
        self.prefix = WinePrefix()
        self.addCleanup(self.prefix.close)
        self.running = RunningProcesses()
        self.addCleanup(self.running.close)

    def start(self, args, env=None):
        return self.running.add(Process(args, env=env))

    def start_sim(self, name, rtus, modem=False):
        line = os.path.join(self.tmp, name + "-line.tty")
        args = [SIM, "--link", line]
        for r in rtus:
            args += ["--rtu", r]
        modem_path = None
        if modem:
            modem_path = os.path.join(self.tmp, name + "-modem.tty")
            args += ["--modem", modem_path]
        sim = self.start(args)
        self.assertIsNotNone(sim.wait_for_line("READY", timeout=5), sim.dump())
        return sim, line, modem_path

    def write_config(self, name, text):
        path = os.path.join(self.tmp, name + ".toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def start_exe(self, config):
        return self.start(self.prefix.command(QVRHOST_EXE, "--config", config),
                          env=self.prefix.env)

    def start_native(self, config):
        args = [QVRHOST_NATIVE, "--config", config]
        if NATIVE_PLUGINS:
            args += ["--plugins", NATIVE_PLUGINS]
        return self.start(args)

    def finish(self, host, sim, expected_rx):
        """Waits for the simulator to see the last expected line and the runner to tell of an
        answer; stops both (exit 0 each); returns the simulator's RX lines."""
        self.assertIsNotNone(sim.wait_for_line(expected_rx[-1], timeout=40),
                             host.dump() + "\n--- sim ---\n" + sim.dump())
        self.assertIsNotNone(host.wait_for_line("answered", "stderr", timeout=10), host.dump())
        self.assertEqual(host.terminate(signal.SIGINT), 0, host.dump())
        time.sleep(0.3)
        self.assertEqual(sim.terminate(), 0, sim.dump())
        return [l for l in sim.lines() if l.startswith("RX ")]


class WineDirectMode(WineTest):
    def run_direct(self, native):
        sim, line, _ = self.start_sim("direct-" + ("native" if native else "wine"),
                                      ["7:0x0107:77:sleep,awake=20"])
        if native:
            host = self.start_native(self.write_config("native", DIRECT_CONFIG.format(line=line)))
        else:
            self.prefix.map_com_port(5, line)
            host = self.start_exe(self.write_config("wine", DIRECT_CONFIG.format(line="COM5")))
        addr7 = two_byte_address(0x0107)
        expected = [rx(wakeup_stream(b"77")), rx(link_frame(b"77", b"\x34\x12")),
                    rx(link_frame(addr7, b"\x06"))]
        received = self.finish(host, sim, expected)
        return host, sim, expected, received

    def test_wakeup_active_wait_frame_reply_and_ack_as_on_linux(self):
        host, sim, expected, received = self.run_direct(native=False)
        self.assertEqual(received, expected, sim.dump())
        out = "\n".join(host.lines())
        self.assertIn("direct: send wakeup stream", out)
        self.assertIn("RTU 7: 4F 4B", out)
        self.assertEqual(summary(sim, 7).get("acks"), 1, sim.dump())
        if QVRHOST_NATIVE:
            _, _, _, native = self.run_direct(native=True)
            self.assertEqual(received, native, "the bytes on the line differ from the Linux run")


class WineDialMode(WineTest):
    def run_dial(self, native):
        sim, line, modem = self.start_sim("dial-" + ("native" if native else "wine"),
                                          ["8:0x0108:555:sleep,unsolicited"], modem=True)
        if native:
            config = dial_config(line, modem)
            host = self.start_native(self.write_config("native", config))
        else:
            self.prefix.map_com_port(5, line)
            self.prefix.map_com_port(6, modem)
            config = dial_config("COM5", "\\\\\\\\.\\\\COM6")
            host = self.start_exe(self.write_config("wine", config))
        addr8 = two_byte_address(0x0108)
        expected = ["RX modem ATDT555\\r", rx(link_frame(addr8, b"\x02\x00"))]
        received = self.finish(host, sim, expected)
        return host, sim, received

    def test_dial_text_wait_and_frame_as_on_linux(self):
        host, sim, received = self.run_dial(native=False)
        self.assertIn("RX modem ATDT555\\r", received, sim.dump())
        lines = sim.lines()
        dialled = lines.index("RX modem ATDT555\\r")
        connected = lines.index("RTU 8 connected by dial, sends a frame")
        frame = rx(link_frame(two_byte_address(0x0108), b"\x02\x00"))
        self.assertLess(dialled, connected, sim.dump())
        self.assertLess(connected, lines.index(frame), sim.dump())
        out = "\n".join(host.lines())
        self.assertIn("dial: \u5f00\u59cb\u62e8\u53f7...555", out)  # "开始拨号...555"
        self.assertIn("dial: CONNECT 9600", out)
        if QVRHOST_NATIVE:
            _, _, native = self.run_dial(native=True)
            self.assertEqual(received, native, "the bytes on the lines differ from the Linux run")


class WineBadConfiguration(WineTest):
    def test_exits_2_naming_file_line_and_key(self):
        config = self.write_config("bad", "[[port]]\nnumber = 1\ndevice = \"COM5\"\nbaud = 12345\n")
        host = self.start_exe(config)
        self.assertEqual(host.wait(timeout=30), 2, host.dump())
        err = "\n".join(host.lines("stderr"))
        self.assertIn(config + ":4: port.baud", err)


class WineCtrlC(WineTest):
    def test_ctrl_c_stops_cleanly_with_exit_0(self):
        sim, line, _ = self.start_sim("ctrlc", ["7:0x0107:77:sleep,awake=20"])
        self.prefix.map_com_port(5, line)
        host = self.start_exe(self.write_config("wine", DIRECT_CONFIG.format(line="COM5")))
        self.assertIsNotNone(host.wait_for_line("started 1 channel", "stderr", timeout=20),
                             host.dump())
        # Wine turns SIGINT into the console's Ctrl+C event.
        self.assertEqual(host.terminate(signal.SIGINT), 0, host.dump())
        err = "\n".join(host.lines("stderr"))
        self.assertIn("stop requested, stopping", err)
        self.assertIn("stopped", err)
        self.assertEqual(sim.terminate(), 0, sim.dump())


if __name__ == "__main__":
    stop_on_signals()
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        # One scenario per ctest entry: its class name.
        suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[1], sys.modules[__name__])
        sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
    unittest.main()
