"""The control pipe of qvrhost.exe under Wine, against the Linux qvr-rtu-sim on COM ports of
the prefix: qvrctl.exe in both modes, watch, many clients at once, a watcher that never reads,
the hostile lines of the Linux control tests, the pipe's security descriptor and a pipe name
that another process holds. Raw request lines go through pipe_line_client.exe, a client of
the tests' own that relays its standard streams to the pipe. Each test class is its own ctest
entry with its own prefix and temporary directory, both removed at the end."""

import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import test_control_e2e as linux  # noqa: E402
from qvr_e2e import Process, dial_config, hexs, link_frame  # noqa: E402
from wine_prefix import WinePrefix  # noqa: E402

QVRHOST_EXE = os.environ.get("QVRHOST_EXE", "qvrhost.exe")
QVRCTL_EXE = os.environ.get("QVRCTL_EXE", "qvrctl.exe")
CLIENT_EXE = os.environ.get("PIPE_LINE_CLIENT", "pipe_line_client.exe")
SIM = os.environ.get("QVR_RTU_SIM", "qvr-rtu-sim")

PIPE = "\\\\.\\pipe\\qvrhost"


class PipeControl:
    """One connection to the control pipe through pipe_line_client.exe: the same calls as the
    Linux tests' socket connection, so that their client functions run through the pipe too."""

    prefix = None  # the WinePrefix of the running test

    def __init__(self, path, timeout=30.0):
        self.timeout = timeout
        self.proc = subprocess.Popen(self.prefix.command(CLIENT_EXE, path), env=self.prefix.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self._next(timeout)
        if first != b"CONNECTED":
            self.close()
            raise ConnectionRefusedError("pipe_line_client: %r" % first)

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.rstrip(b"\r\n"))
        self.lines.put(None)

    def _next(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError("no line within %g s" % timeout) from None

    def send_line(self, data: bytes):
        self.proc.stdin.write(data + b"\n")
        self.proc.stdin.flush()

    def read_line(self, timeout=None):
        """The next line as text, or None when the runner closed the connection."""
        line = self._next(self.timeout if timeout is None else timeout)
        if line is None or line == b"CLOSED":
            return None
        return line.decode("utf-8")

    def ask(self, request):
        self.send_line(json.dumps(request).encode())
        line = self.read_line()
        return None if line is None else json.loads(line)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass


class PipeTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qvr-wine-control-")
        self.prefix = WinePrefix()
        PipeControl.prefix = self.prefix
        self.procs = []
        self.host = None
        self.sim = None

    def tearDown(self):
        for p in self.procs:
            if p.proc.poll() is None:
                p.terminate(signal.SIGKILL)
        self.prefix.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, args, env=None):
        p = Process(args, env=env)
        self.procs.append(p)
        return p

    def start_sim(self, rtus, modem=False):
        line = os.path.join(self.tmp, "line.tty")
        args = [SIM, "--link", line]
        for r in rtus:
            args += ["--rtu", r]
        if modem:
            args += ["--modem", os.path.join(self.tmp, "modem.tty")]
        self.sim = self.start(args)
        self.assertIsNotNone(self.sim.wait_for_line("READY", timeout=10), self.sim.dump())
        self.prefix.map_com_port(5, line)
        if modem:
            self.prefix.map_com_port(6, os.path.join(self.tmp, "modem.tty"))

    def write_config(self, text):
        path = os.path.join(self.tmp, "qvrhost.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def start_host(self, config, *args):
        # Variables that steer a Linux runner are set, as Wine passes them through: the
        # Windows build takes no notice of them.
        env = dict(self.prefix.env, XDG_RUNTIME_DIR=self.tmp,
                   RUNTIME_DIRECTORY="C:\\ProgramData\\qvr")
        self.host = self.start(self.prefix.command(QVRHOST_EXE, "--config",
                                                   self.write_config(config), *args), env=env)
        self.assertIsNotNone(self.host.wait_for_line("control pipe " + PIPE, "stderr",
                                                     timeout=30), self.host.dump())

    def qvrctl(self, *args, timeout=60):
        return subprocess.run(self.prefix.command(QVRCTL_EXE, "--control", PIPE, *args),
                              env=self.prefix.env, capture_output=True, text=True,
                              timeout=timeout)

    def stop_all(self):
        self.assertEqual(self.host.terminate(signal.SIGINT), 0, self.host.dump())
        self.assertEqual(self.sim.terminate(), 0, self.sim.dump())

    def dump(self):
        return self.host.dump() + "\n--- simulator ---\n" + "\n".join(self.sim.lines()[-50:])


def direct_config(rtus, reply_timeout=10):
    return linux.direct_config("COM5", rtus, reply_timeout)


class WinePipeSendWait(PipeTest):
    def test_send_wait_is_answered_in_direct_mode_and_logged_with_its_client(self):
        self.start_sim(linux.sim_rtus([7]))
        self.start_host(direct_config([7]))
        r = self.qvrctl("send", "--rtu", "7", "--phone", "77", "--param", "4660", "--wait",
                        "--timeout", "20")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.dump())
        first, outcome = r.stdout.splitlines()
        self.assertEqual(first, "1")
        self.assertIn("outcome command 1 (RTU 7, channel direct): answered, 1 attempt(s)",
                      outcome)
        self.assertIsNotNone(self.sim.wait_for_line(
            "RX link " + hexs(link_frame(b"77", b"\x34\x12")), timeout=5))
        r = self.qvrctl("command", "1", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        source = json.loads(r.stdout)["source"]
        self.assertRegex(source, r"^control pipe \(pid \d+, account .+\)$")
        self.assertTrue(any("command 1 (RTU 7, channel direct) submitted by control pipe (pid "
                            in l for l in self.host.lines("stderr")), self.dump())
        r = self.qvrctl("cancel", "1")
        self.assertEqual(r.returncode, 1)
        self.assertIn("has its outcome already (answered)", r.stderr)
        self.stop_all()
        r = self.qvrctl("status")
        self.assertEqual(r.returncode, 3)
        self.assertIn("cannot reach the runner at " + PIPE, r.stderr)

    def test_send_wait_is_answered_in_dial_mode(self):
        self.start_sim(["8:0x0108:555:sleep,unsolicited"], modem=True)
        self.start_host(dial_config("COM5", "\\\\\\\\.\\\\COM6", reply_timeout=5, commands=()))
        r = self.qvrctl("send", "--rtu", "8", "--phone", "555", "--param", "2", "--wait",
                        "--timeout", "60", timeout=90)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.dump())
        self.assertIn("answered", r.stdout.splitlines()[1])
        self.stop_all()
        self.assertIn("RX modem ATDT555\\r", self.sim.lines())


class WinePipeWatch(PipeTest):
    def test_watch_shows_the_frame_then_the_outcome(self):
        self.start_sim(linux.sim_rtus([7]))
        self.start_host(direct_config([7]))
        watch = self.start(self.prefix.command(QVRCTL_EXE, "watch", "--json", "--events",
                                               "frame,outcome"), env=self.prefix.env)
        time.sleep(2.0)  # the watch is in place before the command goes (Wine starts slowly)
        r = self.qvrctl("send", "--rtu", "7", "--phone", "77", "--wait", "--timeout", "20")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.dump())
        self.assertIsNotNone(watch.wait_for_line('"event":"outcome"', timeout=20), watch.dump())
        self.assertEqual(watch.terminate(signal.SIGINT), 0, watch.dump())
        events = [json.loads(l) for l in watch.lines()]
        kinds = [e["event"] for e in events]
        self.assertEqual(kinds, ["frame", "outcome"], watch.dump())
        self.assertEqual((events[0]["rtu"], events[0]["payload"]), (7, "4F 4B"))
        self.assertEqual((events[1]["id"], events[1]["outcome"]), (1, "answered"))
        self.stop_all()


class WinePipeManyClients(PipeTest):
    CLIENTS, PER_CLIENT = 16, 50

    def test_16_clients_sending_50_commands_each_get_one_outcome_each(self):
        self.start_sim(linux.sim_rtus(linux.RTUS))
        self.start_host(direct_config(linux.RTUS, reply_timeout=30))
        watcher = PipeControl(PIPE, timeout=60)
        self.assertTrue(watcher.ask({"request": "watch", "events": ["outcome"]})["ok"])
        linux.Control = PipeControl  # the Linux tests' clients, through the pipe
        results, errors = linux.run_clients(PIPE, self.CLIENTS, self.PER_CLIENT, linux.RTUS)
        self.assertEqual(errors, [])
        ids = {r[0] for r in results}
        self.assertEqual(len(ids), self.CLIENTS * self.PER_CLIENT, "every command its own id")
        outcomes = linux.wait_settled(watcher, ids, limit=90)
        self.assertEqual(set(outcomes), ids, "%d of %d settled\n%s"
                         % (len(outcomes), len(ids), self.dump()))
        tally = {}
        for events in outcomes.values():
            tally[events[0]["outcome"]] = tally.get(events[0]["outcome"], 0) + 1
        for i, events in outcomes.items():
            self.assertEqual([e["outcome"] for e in events], ["answered"],
                             "command %d; outcomes of all: %s\n%s" % (i, tally, self.dump()))
        # No second outcome comes after all.
        self.assertIsNone(self.read_more_outcomes(watcher, ids), "an outcome came twice")
        watcher.close()
        self.stop_all()

    @staticmethod
    def read_more_outcomes(watcher, ids):
        try:
            while True:
                line = watcher.read_line(timeout=1)
                if line is None:
                    return None
                e = json.loads(line)
                if e.get("event") == "outcome" and e["id"] in ids:
                    return e
        except TimeoutError:
            return None


class WinePipeSlowWatcher(PipeTest):
    # A command makes about three events here (its log lines, the reply's frame, the outcome):
    # 3,600 of them overflow a queue of 10,000 events beside what the pipe and the relay's
    # streams hold.
    CLIENTS, PER_CLIENT = 24, 150

    def test_a_watcher_that_never_reads_is_told_its_loss(self):
        self.start_sim(linux.sim_rtus(linux.RTUS))
        self.start_host(direct_config(linux.RTUS, reply_timeout=30))
        sleeper = PipeControl(PIPE, timeout=60)
        sleeper.send_line(b'{"request":"watch"}')
        # It reads nothing: its relay stops reading the pipe once its stdout is full.
        sleeper.lines = queue.Queue(maxsize=1)
        watcher = PipeControl(PIPE, timeout=60)
        self.assertTrue(watcher.ask({"request": "watch", "events": ["outcome"]})["ok"])
        linux.Control = PipeControl
        results, errors = linux.run_clients(PIPE, self.CLIENTS, self.PER_CLIENT, linux.RTUS)
        self.assertEqual(errors, [])
        ids = {r[0] for r in results}
        outcomes = linux.wait_settled(watcher, ids, limit=90)
        self.assertEqual(set(outcomes), ids, "%d of %d settled" % (len(outcomes), len(ids)))
        self.assertTrue(self.host.proc.poll() is None)

        # Now it reads: what it kept, then one count of what it lost.
        sleeper.lines = self.drain_into_new_queue(sleeper)
        lost, kept = 0, 0
        try:
            while True:
                line = sleeper.read_line(timeout=5)
                if line is None:
                    break
                e = json.loads(line)
                if e.get("event") == "lost":
                    lost += e["count"]
                    break
                kept += 1
        except TimeoutError:
            pass
        self.assertGreater(lost, 0, "kept %d" % kept)
        sleeper.close()
        watcher.close()
        self.stop_all()

    @staticmethod
    def drain_into_new_queue(control):
        # The reader thread blocks on the full queue; a larger one takes over from here.
        fresh = queue.Queue()
        old = control.lines
        control.lines = fresh
        while True:
            try:
                fresh.put(old.get(timeout=0.5))
            except queue.Empty:
                return fresh


class WinePipeBadInput(PipeTest):
    def test_the_hostile_lines_of_the_linux_tests_get_the_same_answers(self):
        self.start_sim(linux.sim_rtus([7]))
        self.start_host(direct_config([7]))
        c = PipeControl(PIPE)
        for line, error in linux.BAD_LINES:
            c.send_line(line)
            answer = json.loads(c.read_line())
            self.assertEqual((answer["ok"], answer["error"]), (False, error), line)
        c.close()

        big = PipeControl(PIPE)
        big.send_line(b"x" * (64 * 1024 + 10))
        self.assertEqual(json.loads(big.read_line())["error"],
                         "line longer than 65536 bytes; closing the connection")
        self.assertIsNone(big.read_line(), "the connection ends after the error")
        big.close()

        crowd = [PipeControl(PIPE) for _ in range(64)]
        for k in crowd:
            self.assertTrue(k.ask({"request": "status"})["ok"])
        refused = PipeControl(PIPE)
        self.assertEqual(json.loads(refused.read_line())["error"],
                         "too many clients: at most 64 at once")
        self.assertIsNone(refused.read_line())
        refused.close()
        for k in crowd:
            k.close()

        r = None
        for _ in range(50):
            r = self.qvrctl("send", "--rtu", "7", "--phone", "77", "--wait", "--timeout", "20")
            if "too many clients" not in r.stderr:
                break
            time.sleep(0.1)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.dump())
        self.assertEqual(self.qvrctl("send", "--rtu", "bad").returncode, 2)
        self.stop_all()


    def test_a_client_that_sits_idle_is_told_and_closed(self):
        self.start_sim(linux.sim_rtus([7]))
        self.start_host(direct_config([7]) + "\n[control]\nidle_timeout = 1\n")
        idle = PipeControl(PIPE)
        self.assertEqual(json.loads(idle.read_line(timeout=20))["error"],
                         "idle for 1 s; closing the connection")
        self.assertIsNone(idle.read_line(timeout=20))
        idle.close()
        busy = PipeControl(PIPE)  # a watcher is never idle
        self.assertTrue(busy.ask({"request": "watch", "events": ["outcome"]})["ok"])
        with self.assertRaises(TimeoutError):
            busy.read_line(timeout=3)
        busy.close()
        self.stop_all()


class WinePipeSecurity(PipeTest):
    def test_the_pipe_admits_system_administrators_the_runner_and_the_group(self):
        self.start_sim(linux.sim_rtus([7]))
        self.start_host(direct_config([7]) + '\n[control]\ngroup = "Users"\n')
        r = subprocess.run(self.prefix.command(CLIENT_EXE, "--security", PIPE),
                           env=self.prefix.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        sddl, own = r.stdout.split()
        aces = re.findall(r"\(([^)]*)\)", sddl)
        self.assertTrue(sddl.startswith("D:P"), sddl)  # nothing inherited
        granted = {a.split(";")[5]: a.split(";")[2] for a in aces}
        self.assertEqual(set(granted), {"SY", "BA", own, "BU"}, sddl)
        self.assertTrue(all(a.split(";")[0] == "A" for a in aces), sddl)
        for full in ("SY", "BA", own):
            self.assertIn(granted[full], ("GA", "FA"), sddl)
        # The group reads and writes but may not create an instance of the pipe (0x4).
        group = int(granted["BU"], 16)
        self.assertEqual(group & 0x4, 0, sddl)
        self.assertEqual(group & 0x3, 0x3, sddl)  # read data, write data
        self.stop_all()

    def test_an_unknown_group_is_a_configuration_error_found_by_check(self):
        config = self.write_config(direct_config([7]) + '\n[control]\ngroup = "no-such-group"\n')
        r = subprocess.run(self.prefix.command(QVRHOST_EXE, "--check", "--config", config),
                           env=self.prefix.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn('control.group: no group "no-such-group"', r.stderr)

    def test_a_pipe_name_not_of_the_pipe_form_is_refused_by_check(self):
        text = direct_config([7]) + '\n[control]\npipe = "C:\\\\qvr.sock"\n'
        line = text.splitlines().index('pipe = "C:\\\\qvr.sock"') + 1
        config = self.write_config(text)
        r = subprocess.run(self.prefix.command(QVRHOST_EXE, "--check", "--config", config),
                           env=self.prefix.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(":%d: control.pipe: expected a pipe name of the form \\\\.\\pipe\\NAME"
                      % line, r.stderr)


class WineHelpAndExample(PipeTest):
    def test_help_speaks_of_windows_and_the_example_passes_check(self):
        r = subprocess.run(self.prefix.command(QVRHOST_EXE, "--help"), env=self.prefix.env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        for windows in ("COM3", "*.dll", "\\\\.\\pipe\\qvrhost", "Ctrl+C", "ProgramData"):
            self.assertIn(windows, r.stdout)
        for linux in ("lib*.so", "RUNTIME_DIRECTORY", "SIGUSR1", "--demo", "/dev/tty"):
            self.assertNotIn(linux, r.stdout)
        example = os.path.join(HERE, "..", "..", "examples", "windows", "qvrhost.toml")
        with open(example, encoding="utf-8") as f:
            text = f.read()
        self.assertNotIn("/dev/", text)
        r = subprocess.run(self.prefix.command(QVRHOST_EXE, "--check", "--config", example),
                           env=self.prefix.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = subprocess.run(self.prefix.command(QVRCTL_EXE, "--help"), env=self.prefix.env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("--control PIPE", r.stdout)
        self.assertNotIn("XDG_RUNTIME_DIR", r.stdout)


class WinePipeHeld(PipeTest):
    def test_a_pipe_name_another_process_holds_gives_exit_2_naming_it(self):
        self.start_sim(linux.sim_rtus([7]))
        holder = self.start(self.prefix.command(CLIENT_EXE, "--hold", PIPE), env=self.prefix.env)
        self.assertIsNotNone(holder.wait_for_line("HELD", timeout=30), holder.dump())
        host = self.start(self.prefix.command(QVRHOST_EXE, "--config",
                                              self.write_config(direct_config([7]))),
                          env=self.prefix.env)
        self.assertEqual(host.wait(timeout=60), 2, host.dump())
        self.assertIn("qvrhost: control pipe " + PIPE + ": another process holds this pipe name",
                      "\n".join(host.lines("stderr")))

    def test_a_second_runner_on_the_same_pipe_gives_exit_2_and_the_first_keeps_serving(self):
        self.start_sim(linux.sim_rtus([7]))
        self.start_host(direct_config([7]))
        # Another site's configuration, on a port of its own (absent here: a port outage,
        # which does not stop a runner), and the same pipe.
        other = linux.direct_config("COM6", [7]).replace('name = "direct"', 'name = "other"')
        path = os.path.join(self.tmp, "other.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(other)
        second = self.start(self.prefix.command(QVRHOST_EXE, "--config", path),
                            env=self.prefix.env)
        self.assertEqual(second.wait(timeout=60), 2, second.dump())
        self.assertIn("qvrhost: control pipe " + PIPE + ": another process holds this pipe name",
                      "\n".join(second.lines("stderr")))
        r = self.qvrctl("status")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("direct", r.stdout)
        self.assertNotIn("other", r.stdout)
        self.stop_all()


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[1], sys.modules[__name__])
        sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
    unittest.main()
