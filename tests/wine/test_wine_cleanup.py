"""The Wine end-to-end tests take away what they make: a test of test_wine_e2e.py is run with
a temporary directory of its own (TMPDIR), and once it has ended, however it ended (passed,
stopped by SIGTERM, out of its time), that directory must be empty and no process of a prefix
made in it may be left (no winedevice.exe, no wineserver)."""

import os
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from wine_prefix import ScratchDir, stop_on_signals  # noqa: E402

E2E = os.path.join(HERE, "test_wine_e2e.py")


def processes_under(directory):
    """Id and command line of each process whose WINEPREFIX lies in directory."""
    marker = ("WINEPREFIX=" + directory + "/").encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if not any(v.startswith(marker) for v in f.read().split(b"\0")):
                    continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                found.append((int(entry), f.read().replace(b"\0", b" ").decode(errors="replace")))
        except OSError:
            continue
    return found


class WineCleanup(unittest.TestCase):
    def setUp(self):
        scratch = ScratchDir(prefix="qvr-wine-cleanup-")
        self.addCleanup(scratch.close)
        self.tmp = scratch.path

    def start(self, scenario, **env):
        return subprocess.Popen([sys.executable, E2E, scenario],
                                env=dict(os.environ, TMPDIR=self.tmp, **env),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def assert_nothing_left(self, output):
        # Processes that were killed may take a moment to be gone from /proc.
        deadline = time.monotonic() + 10
        while processes_under(self.tmp) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(processes_under(self.tmp), [], output)
        self.assertEqual(sorted(os.listdir(self.tmp)), [], output)

    def wait_for_prefix(self, proc):
        """Until a prefix of the test has its first Wine process."""
        deadline = time.monotonic() + 60
        while not processes_under(self.tmp):
            self.assertIsNone(proc.poll(), "the test ended before Wine started")
            self.assertLess(time.monotonic(), deadline, "no Wine process in 60 s")
            time.sleep(0.05)

    def test_a_test_that_ran_leaves_nothing(self):
        proc = self.start("WineBadConfiguration")
        output = proc.communicate(timeout=120)[0].decode(errors="replace")
        self.assertEqual(proc.returncode, 0, output)
        self.assertIn("test_exits_2_naming_file_line_and_key", output)
        self.assert_nothing_left(output)

    def test_a_test_stopped_by_sigterm_leaves_nothing(self):
        # Stopped while Wine sets up its prefix: the moment its own services start.
        proc = self.start("WineBadConfiguration")
        self.wait_for_prefix(proc)
        proc.send_signal(signal.SIGTERM)
        output = proc.communicate(timeout=120)[0].decode(errors="replace")
        self.assertNotEqual(proc.returncode, 0, output)
        self.assert_nothing_left(output)

    def test_a_test_out_of_time_fails_and_leaves_nothing(self):
        # The simulator is running and qvrhost.exe waits for its line when the time is up.
        proc = self.start("WineCtrlC", QVR_WINE_TEST_TIMEOUT="4")
        output = proc.communicate(timeout=120)[0].decode(errors="replace")
        self.assertEqual(proc.returncode, 1, output)
        self.assertIn("Deadline: no end after 4 s", output)
        self.assert_nothing_left(output)


if __name__ == "__main__":
    stop_on_signals()
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[1], sys.modules[__name__])
        sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
    unittest.main()
