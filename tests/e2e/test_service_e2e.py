"""qvrhost and qvr-rtu-sim as a user and a service manager meet them: the command line
(--version, --check, --option=value), the port messages a user acts on."""

import fcntl
import gzip
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qvr_e2e import PtyPair, Process, link_frame  # noqa: E402

QVRHOST = os.environ.get("QVRHOST", "qvrhost")
QVR_RTU_SIM = os.environ.get("QVR_RTU_SIM", "qvr-rtu-sim")
QVRCTL = os.environ.get("QVRCTL", "qvrctl")
PLUGINS = os.environ.get("QVR_PLUGINS", "")
VERSION = os.environ.get("QVR_VERSION", "")

ONE_CHANNEL = ('[[port]]\nnumber = 4\ndevice = "{device}"\n'
               '[[channel]]\nname = "only"\nport = 4\n')


# One channel on port 4 with RTU 7 behind it: frames the test writes as RTU 7 become RTU lines.
WITH_RTU = ONE_CHANNEL + ('[[rtu]]\nid = 7\naddress = 0x0107\ncallset = "GPRS_SERIAL(COM4)"\n')
ADDR7 = b"\x07\x01"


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
        for program, name in ((QVRHOST, "qvrhost"), (QVR_RTU_SIM, "qvr-rtu-sim"),
                              (QVRCTL, "qvrctl")):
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

    def run_with_one_frame(self, option):
        """The runner with option, RTU 7 sending one frame: (process, its log file's text)."""
        line = PtyPair(os.path.join(self.tmp, "line.tty"))
        try:
            logs = os.path.join(self.tmp, "logs")
            config = write(self.tmp, "rtu.toml", WITH_RTU.format(device=line.link))
            p = host(([option] if option else []) + ["-c", config, "--log-dir", logs])
            self.assertTrue(wait_until_locked(line.link), p.dump())
            line.write(link_frame(ADDR7, b"\xAA\x55"))
            log = os.path.join(logs, "RTU_7.log")
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not (
                    os.path.exists(log) and "AA 55" in open(log, encoding="utf-8").read()):
                time.sleep(0.05)
            self.assertEqual(p.terminate(), 0, p.dump())
            with open(log, encoding="utf-8") as f:
                return p, f.read()
        finally:
            line.close()

    def test_quiet_keeps_the_lines_out_of_stdout_and_in_the_files(self):
        p, logged = self.run_with_one_frame("-q")
        self.assertIn("RTU 7: AA 55", logged)
        self.assertEqual(p.lines(), [], p.dump())
        self.assertIsNotNone(p.wait_for_line("stopped", "stderr"), p.dump())

    def test_verbose_adds_each_frame_and_port_event_on_stderr(self):
        p, logged = self.run_with_one_frame("--verbose")
        self.assertIn("RTU 7: AA 55", logged)
        self.assertIsNotNone(p.wait_for_line("RTU 7: AA 55"), p.dump())
        self.assertIsNotNone(p.wait_for_line('"event":"frame"', "stderr"), p.dump())
        self.assertIsNotNone(p.wait_for_line('"payload":"AA 55"', "stderr"), p.dump())
        # A port that cannot be opened is a port event.
        config = write(self.tmp, "absent.toml", ONE_CHANNEL.format(device=self.tmp + "/absent"))
        absent = host(["-v", "-c", config, "--duration", "0.5"])
        self.assertEqual(absent.wait(), 0, absent.dump())
        self.assertIsNotNone(absent.wait_for_line('"state":"unavailable"', "stderr"),
                             absent.dump())
        # Without it, none of these lines.
        plain, _ = self.run_with_one_frame(None)
        self.assertEqual(plain.count('"event"', "stderr"), 0, plain.dump())

    def test_check_warns_about_a_key_the_channel_ignores_and_passes(self):
        config = write(self.tmp, "typo.toml", ONE_CHANNEL.format(device=self.tmp + "/absent") +
                       'param = "SLEEP:15,ACTIV:5"\n')
        p = host(["--check", "-c", config])
        self.assertEqual(p.wait(), 0, p.dump())
        self.assertIsNotNone(p.wait_for_line(
            '%s:7: channel.param: unknown key "ACTIV" (the channel knows SLEEP, ACTIVE, CMD); '
            'it is ignored' % config, "stderr"), p.dump())
        self.assertIsNotNone(p.wait_for_line("check passed: %s, 1 channel(s)" % config,
                                             "stderr"), p.dump())
        self.assertIsNotNone(p.wait_for_line("1 warning(s)", "stderr"), p.dump())

    def test_the_simulator_says_its_errors_on_stderr_under_its_name(self):
        for args in (["--link", self.tmp + "/no/such/dir/line"], ["--frobnicate"]):
            done = subprocess.run([QVR_RTU_SIM] + args, capture_output=True, text=True,
                                  timeout=10)
            self.assertNotEqual(done.returncode, 0, args)
            self.assertTrue(done.stderr.startswith("qvr-rtu-sim: "), done.stderr)
            self.assertNotIn("ERROR", done.stdout)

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


class LogReopen(unittest.TestCase):
    def test_sighup_reopens_the_log_files_after_they_were_moved(self):
        tmp = tempfile.mkdtemp(prefix="qvr-service-")
        line = PtyPair(os.path.join(tmp, "line.tty"))
        try:
            logs = os.path.join(tmp, "logs")
            config = write(tmp, "rtu.toml", WITH_RTU.format(device=line.link))
            p = host(["--config", config, "--log-dir=" + logs])
            self.assertTrue(wait_until_locked(line.link), p.dump())
            line.write(link_frame(ADDR7, b"\xAA"))
            self.assertIsNotNone(p.wait_for_line("RTU 7: AA"), p.dump())
            current = os.path.join(logs, "RTU_7.log")
            rotated = current + ".1"
            os.rename(current, rotated)
            p.proc.send_signal(signal.SIGHUP)
            self.assertIsNotNone(p.wait_for_line("SIGHUP: log files in %s reopened" % logs,
                                                 "stderr"), p.dump())
            line.write(link_frame(ADDR7, b"\xBB"))
            self.assertIsNotNone(p.wait_for_line("RTU 7: BB"), p.dump())
            self.assertEqual(p.terminate(), 0, "SIGHUP does not stop the runner\n" + p.dump())
            with open(rotated, encoding="utf-8") as f:
                old = f.read()
            with open(current, encoding="utf-8") as f:
                new = f.read()
            self.assertIn("RTU 7: AA", old)
            self.assertNotIn("RTU 7: BB", old)
            self.assertIn("RTU 7: BB", new)
            self.assertNotIn("RTU 7: AA", new)
        finally:
            line.close()
            shutil.rmtree(tmp, ignore_errors=True)


    def test_a_running_host_rotates_its_log_files_by_size(self):
        """[logs] max_size and keep: past the size the file moves aside as .1 (the older ones
        up), two old files stay, each file holds whole lines under the limit, and the files
        hold the newest lines the runner printed, each once, in order."""
        tmp = tempfile.mkdtemp(prefix="qvr-service-")
        line = PtyPair(os.path.join(tmp, "line.tty"))
        try:
            logs = os.path.join(tmp, "logs")
            config = write(tmp, "rtu.toml", WITH_RTU.format(device=line.link) +
                           '[logs]\nmax_size = "1K"\nkeep = 2\n')
            p = host(["--config", config, "--log-dir=" + logs])
            self.assertTrue(wait_until_locked(line.link), p.dump())
            for i in range(120):
                line.write(link_frame(ADDR7, bytes([i >> 8, i & 0xFF])))
                time.sleep(0.002)
            self.assertIsNotNone(p.wait_for_line("RTU 7: 00 77"), p.dump())
            self.assertEqual(p.terminate(), 0, p.dump())
            current = os.path.join(logs, "RTU_7.log")
            self.assertEqual(sorted(n for n in os.listdir(logs) if n.startswith("RTU_7")),
                             ["RTU_7.log", "RTU_7.log.1", "RTU_7.log.2"])
            texts = []
            for name in (current + ".2", current + ".1", current):
                with open(name, "rb") as f:
                    data = f.read()
                self.assertLessEqual(len(data), 1024, name)
                self.assertTrue(data.endswith(b"\n"), name)
                texts.append(data.decode("utf-8"))
            payload = re.compile(r"RTU 7: ([0-9A-F]{2} [0-9A-F]{2})$")
            in_files = [m.group(1) for text in texts for m in map(payload.search, text.splitlines())
                        if m]
            printed = [m.group(1) for m in map(payload.search, p.lines()) if m]
            self.assertEqual(len(printed), 120, p.dump())
            self.assertGreater(len(in_files), 20)
            self.assertEqual(in_files, printed[-len(in_files):])
        finally:
            line.close()
            shutil.rmtree(tmp, ignore_errors=True)

    def test_a_reload_takes_a_size_limit_from_the_next_line_on(self):
        tmp = tempfile.mkdtemp(prefix="qvr-service-")
        line = PtyPair(os.path.join(tmp, "line.tty"))
        try:
            logs = os.path.join(tmp, "logs")
            text = WITH_RTU.format(device=line.link)
            config = write(tmp, "rtu.toml", text)
            p = host(["--config", config, "--log-dir=" + logs])
            self.assertTrue(wait_until_locked(line.link), p.dump())

            def send(first, count):
                for i in range(first, first + count):
                    line.write(link_frame(ADDR7, bytes([0, i])))
                    time.sleep(0.002)
                self.assertIsNotNone(p.wait_for_line("RTU 7: 00 %02X" % (first + count - 1)),
                                     p.dump())

            send(0, 60)
            self.assertFalse(os.path.exists(os.path.join(logs, "RTU_7.log.1")))
            write(tmp, "rtu.toml", text + '[logs]\nmax_size = "1K"\nkeep = 1\n')
            p.proc.send_signal(signal.SIGHUP)
            self.assertIsNotNone(p.wait_for_line("SIGHUP: configuration %s reloaded" % config,
                                                 "stderr"), p.dump())
            send(60, 10)
            self.assertEqual(p.terminate(), 0, p.dump())
            self.assertEqual(sorted(n for n in os.listdir(logs) if n.startswith("RTU_7")),
                             ["RTU_7.log", "RTU_7.log.1"])
            # The file past the limit moved aside whole at the first line after the reload.
            with open(os.path.join(logs, "RTU_7.log.1"), encoding="utf-8") as f:
                old = f.read()
            self.assertGreater(len(old), 1024)
            self.assertTrue(old.rstrip("\n").endswith("RTU 7: 00 3B"), old[-80:])
        finally:
            line.close()
            shutil.rmtree(tmp, ignore_errors=True)

    def test_logrotate_moves_the_files_and_no_line_is_lost(self):
        self.check_logrotate("")

    def test_logrotate_works_as_before_with_a_size_limit_set(self):
        # A limit the lines do not reach: logrotate's moves and SIGUSR2 go on as without one.
        self.check_logrotate('[logs]\nmax_size = "1M"\n')

    def check_logrotate(self, logs_table):
        """The package's logrotate entry, run for real (logrotate -f, a scratch state file)
        twice while an RTU's lines flow: every line the runner printed is in exactly one of
        the files, in order."""
        shipped = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                               "examples", "qvrhost.logrotate")
        with open(shipped, encoding="utf-8") as f:
            entry = f.read()
        signal_line = ("systemctl kill --kill-whom=main --signal=SIGUSR2 qvrhost.service"
                       " >/dev/null 2>&1 || true")
        self.assertIn(signal_line, entry, "the entry no longer sends SIGUSR2 to qvrhost")
        tmp = tempfile.mkdtemp(prefix="qvr-logrotate-")
        line = PtyPair(os.path.join(tmp, "line.tty"))
        try:
            logs = os.path.join(tmp, "logs")
            config = write(tmp, "rtu.toml", WITH_RTU.format(device=line.link) + logs_table)
            p = host(["--config", config, "--log-dir=" + logs])
            self.assertTrue(wait_until_locked(line.link), p.dump())
            conf = write(tmp, "qvrhost.logrotate",
                         entry.replace("/var/log/qvr/*.log", logs + "/*.log")
                         .replace(signal_line, "kill -USR2 %d" % p.proc.pid))
            rotate = ["logrotate", "-f", "-s", os.path.join(tmp, "state"), conf]

            def send(first, count):
                for i in range(first, first + count):
                    line.write(link_frame(ADDR7, bytes([i >> 8, i & 0xFF])))
                    time.sleep(0.002)
                last = first + count - 1
                self.assertIsNotNone(p.wait_for_line("RTU 7: %02X %02X" % (last >> 8, last & 0xFF)),
                                     p.dump())

            # Lines go on flowing while logrotate moves the file and signals.
            send(0, 100)
            for rotation in (1, 2):
                rotator = subprocess.Popen(rotate, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                send(rotation * 100, 100)
                out, _ = rotator.communicate(timeout=30)
                self.assertEqual(rotator.returncode, 0, out.decode(errors="replace"))
                self.assertIsNotNone(p.wait_for_line("SIGUSR2: log files in %s reopened" % logs,
                                                     "stderr"), p.dump())
                send(rotation * 100 + 1000, 50)
            self.assertEqual(p.terminate(), 0, "SIGUSR2 stopped the runner\n" + p.dump())
            self.assertEqual(p.count("reopened", "stderr"), 2, p.dump())

            current = os.path.join(logs, "RTU_7.log")
            self.assertTrue(os.path.exists(current + ".2.gz"), os.listdir(logs))
            with gzip.open(current + ".2.gz", "rt", encoding="utf-8") as f:
                files = [f.read()]
            for name in (current + ".1", current):
                with open(name, encoding="utf-8") as f:
                    files.append(f.read())
            for text in files:
                self.assertIn("RTU 7: ", text, "a rotation left an empty file")
            payload = re.compile(r"RTU 7: ([0-9A-F]{2} [0-9A-F]{2})$")
            in_files = [m.group(1) for text in files for m in map(payload.search, text.splitlines())
                        if m]
            printed = [m.group(1) for m in map(payload.search, p.lines()) if m]
            self.assertEqual(len(printed), 400, p.dump())
            self.assertEqual(in_files, printed)
        finally:
            line.close()
            shutil.rmtree(tmp, ignore_errors=True)


class Journal(unittest.TestCase):
    """stdout and stderr on one stream that JOURNAL_STREAM names, as systemd sets them up."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qvr-service-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_under_journal(self, args, until=None):
        out_path = os.path.join(self.tmp, "journal.out")
        with open(out_path, "wb") as out:
            st = os.fstat(out.fileno())
            env = dict(os.environ, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
            extra = ["--plugins=" + PLUGINS] if PLUGINS else []
            proc = subprocess.Popen([QVRHOST] + args + extra, stdout=out, stderr=out, env=env)
            try:
                if until:
                    until(out_path)
                    proc.send_signal(signal.SIGTERM)
                rc = proc.wait(timeout=20)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        with open(out_path, encoding="utf-8") as f:
            return rc, f.read().splitlines()

    def wait_in(self, path, needle, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(path, encoding="utf-8", errors="replace") as f:
                if needle in f.read():
                    return True
            time.sleep(0.05)
        return False

    def test_lines_carry_their_priority_instead_of_the_time(self):
        line = PtyPair(os.path.join(self.tmp, "line.tty"))
        try:
            config = write(self.tmp, "two.toml", WITH_RTU.format(device=line.link) +
                           '[[port]]\nnumber = 5\ndevice = "%s/absent"\n'
                           '[[channel]]\nname = "gone"\nport = 5\n' % self.tmp)

            def exercise(path):
                self.assertTrue(wait_until_locked(line.link))
                self.assertTrue(self.wait_in(path, "of channel gone not present"))
                line.write(link_frame(ADDR7, b"\xAA"))
                self.assertTrue(self.wait_in(path, "RTU 7: AA"))

            rc, lines = self.run_under_journal(["--config", config], exercise)
        finally:
            line.close()
        self.assertEqual(rc, 0, "\n".join(lines))
        dump = "\n".join(lines)
        self.assertIn("<6>RTU 7: AA", lines, dump)
        self.assertTrue(any(l.startswith("<4>qvrhost: port 5 (") and "not present" in l
                            for l in lines), dump)
        self.assertTrue(any(l.startswith("<6>qvrhost: started 2 channel(s)") for l in lines),
                        dump)
        stamped = [l for l in lines if re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ", l)]
        self.assertEqual(stamped, [], dump)

    def test_a_configuration_error_is_an_error_line(self):
        config = write(self.tmp, "bad.toml", '[[channel]]\nname = "x"\nport = 9\n')
        rc, lines = self.run_under_journal(["--config", config])
        self.assertEqual(rc, 2)
        self.assertEqual(lines, ["<3>%s:1: channel.port: no [[port]] with number 9" % config])

    def test_without_the_journal_lines_keep_their_time(self):
        config = write(self.tmp, "bad.toml", '[[channel]]\nname = "x"\nport = 9\n')
        p = host(["--config", config], env=dict(os.environ, JOURNAL_STREAM="1:2"))
        self.assertEqual(p.wait(), 2)
        self.assertEqual(p.lines("stderr"),
                         ["%s:1: channel.port: no [[port]] with number 9" % config])


class Notify(unittest.TestCase):
    """The service manager's end of NOTIFY_SOCKET, as systemd sets it for Type=notify."""

    def test_ready_watchdog_and_stopping(self):
        tmp = tempfile.mkdtemp(prefix="qvr-service-")
        line = PtyPair(os.path.join(tmp, "line.tty"))
        manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            path = os.path.join(tmp, "notify")
            manager.bind(path)
            manager.settimeout(10)
            config = write(tmp, "one.toml", ONE_CHANNEL.format(device=line.link))
            env = dict(os.environ, NOTIFY_SOCKET=path, WATCHDOG_USEC="600000")
            p = host(["--config", config], env=env)
            ready = manager.recv(512).decode()
            self.assertTrue(ready.startswith("READY=1\n"), ready)
            self.assertIn("STATUS=1 channel(s) running", ready)
            self.assertIn("MAINPID=%d" % p.proc.pid, ready)
            self.assertIsNotNone(p.wait_for_line("started 1 channel", "stderr"), p.dump())
            # WATCHDOG_USEC 0.6 s: a ping about every 0.3 s from the main loop.
            started = time.monotonic()
            pings = [manager.recv(512).decode() for _ in range(3)]
            self.assertEqual(pings, ["WATCHDOG=1"] * 3)
            self.assertLess(time.monotonic() - started, 3.0)
            p.proc.send_signal(signal.SIGTERM)
            rest = []
            while True:
                message = manager.recv(512).decode()
                rest.append(message)
                if message.startswith("STOPPING=1"):
                    break
            self.assertEqual(p.wait(), 0, p.dump())
            self.assertTrue(all(m == "WATCHDOG=1" for m in rest[:-1]), rest)
        finally:
            manager.close()
            line.close()
            shutil.rmtree(tmp, ignore_errors=True)

    def test_outside_a_service_manager_the_run_is_unchanged(self):
        tmp = tempfile.mkdtemp(prefix="qvr-service-")
        try:
            config = write(tmp, "one.toml", ONE_CHANNEL.format(device=tmp + "/absent"))
            env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
            env["WATCHDOG_USEC"] = "100000"  # without a socket: no effect, no complaint
            p = host(["--config", config, "--duration", "0.5"], env=env)
            self.assertEqual(p.wait(), 0, p.dump())
            self.assertIsNotNone(p.wait_for_line("stopped", "stderr"), p.dump())
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
