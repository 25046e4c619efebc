"""qvrhost and qvr-rtu-sim as a user and a service manager meet them: the command line
(--version, --check, --option=value), the port messages a user acts on."""

import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qvr_e2e import PtyPair, Process  # noqa: E402

QVRHOST = os.environ.get("QVRHOST", "qvrhost")
QVR_RTU_SIM = os.environ.get("QVR_RTU_SIM", "qvr-rtu-sim")
PLUGINS = os.environ.get("QVR_PLUGINS", "")
VERSION = os.environ.get("QVR_VERSION", "")

ONE_CHANNEL = ('[[port]]\nnumber = 4\ndevice = "{device}"\n'
               '[[channel]]\nname = "only"\nport = 4\n')


def write(tmp, name, text):
    path = os.path.join(tmp, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def host(args, plugins=PLUGINS, env=None):
    extra = ["--plugins=" + plugins] if plugins else []
    return Process([QVRHOST] + list(args) + extra, env=env)


def wait_until_locked(path, timeout=10.0):
    """True once another process holds the advisory lock of the device at path."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            fcntl.flock(fd, fcntl.LOCK_UN)
        except BlockingIOError:
            return True
        finally:
            os.close(fd)
        time.sleep(0.05)
    return False


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qvr-service-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_version_of_both_programs(self):
        for program, name in ((QVRHOST, "qvrhost"), (QVR_RTU_SIM, "qvr-rtu-sim")):
            done = subprocess.run([program, "--version"], capture_output=True, text=True,
                                  timeout=10)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout, "%s %s\n" % (name, VERSION))
            self.assertEqual(done.stderr, "")

    def test_check_passes_a_good_configuration_without_opening_its_port(self):
        # The device does not exist: a run would report it at once; a check never opens it.
        config = write(self.tmp, "good.toml", ONE_CHANNEL.format(device=self.tmp + "/absent"))
        started = time.monotonic()
        p = host(["--check", "--config=" + config])
        self.assertEqual(p.wait(), 0, p.dump())
        self.assertLess(time.monotonic() - started, 5, "a check starts nothing to wait for")
        self.assertIsNotNone(p.wait_for_line("check passed: %s, 1 channel(s)" % config,
                                             "stderr"), p.dump())
        self.assertIsNotNone(p.wait_for_line("loaded plug-in", "stderr"), p.dump())
        for word in ("not present", "lost", "started", "at exit"):
            self.assertEqual(p.count(word, "stderr"), 0, p.dump())

    def test_check_fails_a_bad_configuration_with_2(self):
        config = write(self.tmp, "bad.toml", ONE_CHANNEL.format(device="/dev/x") +
                       'type = "NO_SUCH_TYPE"\n')
        p = host(["--check", "--config", config])
        self.assertEqual(p.wait(), 2, p.dump())
        self.assertTrue(any(l.startswith(config + ":") and "NO_SUCH_TYPE" in l
                            for l in p.lines("stderr")), p.dump())
        self.assertEqual(p.count("check passed", "stderr"), 0)

    @unittest.skipUnless(PLUGINS, "needs the build's plug-in directory")
    def test_check_fails_when_a_plug_in_does_not_load(self):
        plugins = os.path.join(self.tmp, "plugins")
        os.mkdir(plugins)
        for name in os.listdir(PLUGINS):
            if name.endswith(".so"):
                shutil.copy(os.path.join(PLUGINS, name), plugins)
        write(plugins, "libBROKEN.so", "not a library\n")
        config = write(self.tmp, "good.toml", ONE_CHANNEL.format(device="/dev/x"))
        p = host(["--check", "--config", config], plugins=plugins)
        self.assertEqual(p.wait(), 2, p.dump())
        self.assertIsNotNone(p.wait_for_line("libBROKEN.so", "stderr"), p.dump())
        self.assertIsNotNone(p.wait_for_line("check failed: 1 plug-in(s)", "stderr"), p.dump())

    def test_duration_is_decimal_only(self):
        config = write(self.tmp, "good.toml", ONE_CHANNEL.format(device="/dev/x"))
        p = host(["--config", config, "--duration=0x10"])
        self.assertEqual(p.wait(), 2, p.dump())
        self.assertEqual(p.lines("stderr"),
                         ["qvrhost: --duration 0x10: expected a positive decimal number of "
                          "seconds"])


class PortMessages(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qvr-service-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_a_second_runner_is_told_the_port_is_held_by_another_program(self):
        line = PtyPair(os.path.join(self.tmp, "line.tty"))
        try:
            config = write(self.tmp, "one.toml", ONE_CHANNEL.format(device=line.link))
            first = host(["--config", config])
            self.assertIsNotNone(first.wait_for_line("started 1 channel", "stderr"),
                                 first.dump())
            self.assertTrue(wait_until_locked(line.link), first.dump())
            second = host(["--config", config, "--duration", "1.5"])
            self.assertEqual(second.wait(), 0, second.dump())
            told = [l for l in second.lines("stderr") if "of channel only" in l]
            self.assertEqual(len(told), 1, second.dump())
            self.assertTrue(told[0].endswith(
                "qvrhost: port 4 (%s) of channel only cannot be opened: held by another program"
                % line.link), told[0])
            self.assertNotIn("EAGAIN", second.dump())
            self.assertEqual(first.terminate(), 0, first.dump())
        finally:
            line.close()

    def test_a_port_absent_at_start_is_not_present_then_opened(self):
        link = os.path.join(self.tmp, "late.tty")
        config = write(self.tmp, "late.toml", ONE_CHANNEL.format(device=link))
        p = host(["--config", config])
        self.assertIsNotNone(p.wait_for_line("of channel only not present: no such device",
                                             "stderr"), p.dump())
        line = PtyPair(link)
        try:
            self.assertIsNotNone(p.wait_for_line("port 4 (%s) of channel only opened" % link,
                                                 "stderr", timeout=15), p.dump())
            self.assertEqual(p.terminate(), 0, p.dump())
            self.assertEqual(p.count(" lost", "stderr"), 0, p.dump())
            self.assertEqual(p.count("reopened", "stderr"), 0, p.dump())
        finally:
            line.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
