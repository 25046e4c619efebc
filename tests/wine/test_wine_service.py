"""qvrhost.exe as a service under Wine's Service Control Manager, against the Linux qvr-rtu-sim
on COM5 of the prefix: --install-service, sc start -> RUNNING with the channel started,
qvrctl.exe through the control pipe, sc stop -> STOPPED with the ledger settled,
--uninstall-service; a bad configuration at the start of the prefix (the service starts
automatically) -> STOPPED with its service-specific code, one Event Log entry naming
FILE:LINE: key, and no start again. Each test class is its own ctest entry with its own
prefix and temporary directory, both removed at the end.

Wine keeps no Application log to read back: ReportEventW writes each entry to Wine's debug
channel "eventlog" (error entries at its err level) on the stderr of the service's process,
which is the stderr of the program that started the prefix's services.exe. The configuration
error test starts the prefix's processes again with that channel on and a file as that
stderr, and reads the entry there."""

import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import test_control_e2e as linux  # noqa: E402
from qvr_e2e import Process  # noqa: E402
from wine_prefix import WinePrefix, stop_on_signals  # noqa: E402

QVRHOST_EXE = os.environ.get("QVRHOST_EXE", "qvrhost.exe")
QVRCTL_EXE = os.environ.get("QVRCTL_EXE", "qvrctl.exe")
SERVICE_CONTROL_EXE = os.environ.get("SERVICE_CONTROL_EXE", "service_control.exe")
SIM = os.environ.get("QVR_RTU_SIM", "qvr-rtu-sim")
PIPE = "\\\\.\\pipe\\qvrhost"
# ERROR_SERVICE_SPECIFIC_ERROR: the service's own code says why it stopped.
SERVICE_SPECIFIC_ERROR = 1066


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qvr-wine-service-")
        self.prefix = WinePrefix()
        self.procs = []
        self.sim = None
        self.server = None
        self.data = os.path.join(self.prefix.path, "drive_c", "ProgramData", "qvrhost")

    def tearDown(self):
        for p in self.procs:
            if p.proc.poll() is None:
                p.terminate(signal.SIGKILL)
        self.prefix.close()
        if self.server:
            self.server.wait(timeout=30)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def wine(self, *args, timeout=60, env=None):
        return subprocess.run(self.prefix.command(*args), env=env or self.prefix.env,
                              capture_output=True, text=True, timeout=timeout)

    def start_sim(self, rtus):
        line = os.path.join(self.tmp, "line.tty")
        args = [SIM, "--link", line]
        for r in rtus:
            args += ["--rtu", r]
        self.sim = Process(args)
        self.procs.append(self.sim)
        self.assertIsNotNone(self.sim.wait_for_line("READY", timeout=10), self.sim.dump())
        self.prefix.map_com_port(5, line)

    def write_config(self, text):
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "qvrhost.toml"), "w", encoding="utf-8") as f:
            f.write(text)

    def install(self):
        r = self.wine(QVRHOST_EXE, "--install-service")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("service qvrhost installed", r.stdout)
        return r

    def start_prefix_again(self, events_path):
        """Every process of the prefix ends; a wineserver that outlives each command is
        started, and a first command starts services.exe anew, as at boot (the service, when
        installed, starts with it). The Event Log's debug channel of the prefix's processes
        goes to events_path."""
        for args in (["-k"], ["-w"]):
            subprocess.run([self.prefix.wineserver, *args], env=self.prefix.env, check=False,
                           timeout=60)
        env = dict(self.prefix.env, WINEDEBUG="-all,err+eventlog,warn+eventlog,trace+eventlog")
        events = open(events_path, "w")
        self.server = subprocess.Popen([self.prefix.wineserver, "-p", "-f"], env=env,
                                       stdout=events, stderr=events)
        booted = subprocess.run(self.prefix.command("sc", "query", "qvrhost"), env=env,
                                stdout=subprocess.DEVNULL, stderr=events, timeout=60)
        events.close()
        self.assertEqual(booted.returncode, 0)

    def event_entries(self, events_path):
        with open(events_path, encoding="utf-8", errors="replace") as f:
            return [l for l in f if ":eventlog:ReportEventW" in l]

    def service_key(self):
        """The service's registry key as reg query lists it; None when there is none. (Wine's
        sc query answers only for a service that has run.)"""
        r = self.wine("reg", "query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\qvrhost")
        return r.stdout.replace("\r\n", "\n") if r.returncode == 0 else None

    def query(self):
        """(state, win32 exit code, service exit code) of sc query; None when there is no
        such service."""
        r = self.wine("sc", "query", "qvrhost")
        if r.returncode != 0:
            return None
        fields = dict(re.findall(r"^\s*(\w+)\s*:\s*(\d+)", r.stdout, re.M))
        return (int(fields["STATE"]), int(fields["WIN32_EXIT_CODE"]),
                int(fields["SERVICE_EXIT_CODE"]))

    def wait_state(self, state, limit=60):
        """The status once its state is `state` (1 STOPPED, 4 RUNNING)."""
        until = time.monotonic() + limit
        status = self.query()
        while (status is None or status[0] != state) and time.monotonic() < until:
            time.sleep(0.5)
            status = self.query()
        self.assertIsNotNone(status)
        self.assertEqual(status[0], state, "%s\n%s" % (status, self.runner_log()))
        return status

    def runner_log(self):
        try:
            with open(os.path.join(self.data, "logs", "qvrhost.log"), encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def qvrctl(self, *args, timeout=60):
        return self.wine(QVRCTL_EXE, "--control", PIPE, *args, timeout=timeout)


class WineServiceLifecycle(ServiceTest):
    def test_install_start_control_stop_uninstall(self):
        self.start_sim(linux.sim_rtus([7]))
        # No [ledger] path: the service keeps its ledger in its data directory.
        self.write_config(linux.direct_config("COM5", [7]))
        self.install()
        key = self.service_key()
        self.assertIsNotNone(key, "the service is registered")
        self.assertRegex(key, r"ImagePath\s+REG_SZ\s+\"[^\"]+qvrhost\.exe\" --service\n")
        self.assertRegex(key, r"ObjectName\s+REG_SZ\s+NT SERVICE\\qvrhost\n")
        self.assertRegex(key, r"Start\s+REG_DWORD\s+0x2\n")  # automatic

        # At boot the service starts by itself.
        events_path = os.path.join(self.tmp, "events.txt")
        self.start_prefix_again(events_path)
        self.wait_state(4)
        self.assertIn("started 1 channel(s)", self.runner_log())
        r = self.qvrctl("status")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.runner_log())
        self.assertIn("direct", r.stdout)
        r = self.qvrctl("send", "--rtu", "7", "--phone", "77", "--wait", "--timeout", "20")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.runner_log())
        self.assertIn("outcome command 1 (RTU 7, channel direct): answered", r.stdout)

        r = self.wine("sc", "stop", "qvrhost")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.wait_state(1), (1, 0, 0))
        log = self.runner_log()
        self.assertIn("stop requested, stopping", log)
        self.assertTrue(log.rstrip().endswith("stopped"), log)
        with sqlite3.connect(os.path.join(self.data, "ledger.db")) as db:
            rows = db.execute("SELECT id, state, outcome FROM command").fetchall()
        self.assertEqual(rows, [(1, "settled", "answered")])
        # The channel's own lines are in the log directory beside the runner's.
        self.assertGreater(len(os.listdir(os.path.join(self.data, "logs"))), 1)
        # sc start starts it again, with the command kept in the ledger.
        r = self.wine("sc", "start", "qvrhost")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.wait_state(4)
        r = self.qvrctl("command", "1")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.runner_log())
        self.assertIn("answered", r.stdout)
        r = self.wine("sc", "stop", "qvrhost")
        self.assertEqual(self.wait_state(1), (1, 0, 0))
        self.assertEqual(len(self.event_entries(events_path)), 4)  # started, stopped, twice

        r = self.wine(QVRHOST_EXE, "--uninstall-service")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIsNone(self.service_key())
        self.assertTrue(os.path.exists(os.path.join(self.data, "qvrhost.toml")),
                        "the configuration stays")
        r = self.wine(QVRHOST_EXE, "--uninstall-service")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no service qvrhost is installed", r.stderr)

    def test_service_option_from_a_console_says_what_it_is_for(self):
        r = self.wine(QVRHOST_EXE, "--service")
        self.assertEqual(r.returncode, 2)
        self.assertIn("--service is the form the Service Control Manager starts", r.stderr)
        r = self.wine(QVRHOST_EXE, "--install-service", "--plugins", "x")
        self.assertEqual(r.returncode, 2)
        self.assertIn("--install-service takes --config FILE only", r.stderr)
        self.assertIsNone(self.service_key())


class WineServiceBadConfiguration(ServiceTest):
    def test_a_bad_configuration_stops_the_service_once_with_its_code_and_an_event(self):
        self.write_config("[[channel]]\nport = 1\n")
        self.install()
        # The service starts with the prefix, as at boot.
        events_path = os.path.join(self.tmp, "events.txt")
        self.start_prefix_again(events_path)
        status = self.wait_state(1)
        self.assertEqual(status, (1, SERVICE_SPECIFIC_ERROR, 2))
        time.sleep(8)  # a restart would come within this (the first after 5 s)
        self.assertEqual(self.wait_state(1), status)
        error = "C:\\ProgramData\\qvrhost\\qvrhost.toml:1: channel.name: missing key"
        self.assertEqual(self.runner_log().count(error), 1, self.runner_log())
        entries = self.event_entries(events_path)
        self.assertEqual(len(entries), 1, entries)
        self.assertIn(":err:eventlog:", entries[0])  # an error entry
        self.assertIn("exit status 2", entries[0])
        self.assertIn(error.replace("\\", "\\\\"), entries[0])


class WineServiceLogs(ServiceTest):
    def test_paramchange_reopens_and_size_rotates_qvrhost_log_and_warnings_reach_the_event_log(self):
        self.start_sim(linux.sim_rtus([7]))
        # ACTIV: a key the channel does not know, which the runner warns of at the start.
        config = linux.direct_config("COM5", [7]).replace('CMD:3"', 'CMD:3,ACTIV:5"')
        self.assertIn("ACTIV:5", config)
        self.write_config(config + '[logs]\nmax_size = "1K"\nkeep = 2\n')
        self.install()
        events_path = os.path.join(self.tmp, "events.txt")
        self.start_prefix_again(events_path)
        self.wait_state(4)
        logs = os.path.join(self.data, "logs")
        runner_log = os.path.join(logs, "qvrhost.log")
        reopened = "PARAMCHANGE: log files in C:\\ProgramData\\qvrhost\\logs and " \
                   "C:\\ProgramData\\qvrhost\\logs\\qvrhost.log reopened"
        # Each control adds one line of about 130 bytes: past 1 KiB every few of them. Two
        # controls before the first is acted on would be one reopening: each is waited for
        # (the count changes, by one line more or by an old file dropped).
        for _ in range(20):
            before = self.count_in_files(runner_log, reopened)
            r = self.wine(SERVICE_CONTROL_EXE, "qvrhost", "paramchange")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            until = time.monotonic() + 20
            while self.count_in_files(runner_log, reopened) == before and \
                    time.monotonic() < until:
                time.sleep(0.1)
            self.assertNotEqual(self.count_in_files(runner_log, reopened), before,
                                self.runner_log())
        r = self.wine("sc", "stop", "qvrhost")
        self.assertEqual(self.wait_state(1), (1, 0, 0))
        self.assertEqual(sorted(n for n in os.listdir(logs) if n.startswith("qvrhost.log")),
                         ["qvrhost.log", "qvrhost.log.1", "qvrhost.log.2"])
        stamped = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d qvrhost: ")
        lines = []
        for name in (runner_log + ".2", runner_log + ".1", runner_log):
            with open(name, "rb") as f:
                data = f.read()
            self.assertLessEqual(len(data), 1024, name)
            self.assertTrue(data.endswith(b"\n"), name)
            for l in data.decode("utf-8").splitlines():
                # A reopening's line whole, on a line of its own (the status table at exit is
                # the one text without the time).
                if "PARAMCHANGE" in l:
                    self.assertRegex(l, stamped.pattern + re.escape(reopened) + "$", name)
                elif "qvrhost:" in l:
                    self.assertRegex(l, stamped, name)
                lines.append(l)
        # The newest lines: the last reopenings, then the stop.
        self.assertTrue(lines[-1].endswith("stopped"), lines)
        self.assertGreaterEqual(sum(reopened in l for l in lines), 5, lines)
        self.assertIn("qvrhost: stop requested, stopping", "\n".join(lines[-6:]))

        entries = self.event_entries(events_path)
        warnings = [e for e in entries if 'unknown key \\"ACTIV\\"' in e or
                    'unknown key "ACTIV"' in e]
        self.assertEqual(len(warnings), 1, entries)
        self.assertIn(":warn:eventlog:", warnings[0])

    def count_in_files(self, path, text):
        count = 0
        for name in (path + ".2", path + ".1", path):
            try:
                with open(name, encoding="utf-8", errors="replace") as f:
                    count += f.read().count(text)
            except FileNotFoundError:
                pass
        return count


if __name__ == "__main__":
    stop_on_signals()
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
