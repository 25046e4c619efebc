"""The control socket of a running qvrhost, against qvr-rtu-sim: qvrctl in both modes, watch,
many clients at once, a watcher that never reads, and bad input. Each test class is its own
ctest entry (run in parallel), with its own temporary directory and socket."""

import json
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qvr_e2e import (Process, dial_config, hexs, link_frame, outcomes_told,  # noqa: E402
                     settled_counts_at_exit, two_byte_address)

QVRHOST = os.environ.get("QVRHOST", "qvrhost")
QVRCTL = os.environ.get("QVRCTL", "qvrctl")
SIM = os.environ.get("QVR_RTU_SIM", "qvr-rtu-sim")
PLUGINS = os.environ.get("QVR_PLUGINS", "")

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
param = "SLEEP:30,ACTIVE:0,CMD:3"
"""

RTU = """
[[rtu]]
id = {id}
address = 0x{address:04X}
callset = "GPRS_SERIAL(COM1)"
"""


class Control:
    """One connection to the control socket: request lines out, lines in."""

    def __init__(self, path, timeout=20.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buf = b""

    def send_line(self, data: bytes):
        self.sock.sendall(data + b"\n")

    def read_line(self):
        """The next line as text, or None when the runner closed the connection."""
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode("utf-8")

    def ask(self, request):
        self.send_line(json.dumps(request).encode())
        return json.loads(self.read_line())

    def close(self):
        self.sock.close()


# Hostile request lines and the error each gets, whatever the transport (the Windows tests
# send them through the pipe).
BAD_LINES = [
    (b"{not json", "not JSON: expected one object per line"),
    (b'{"request":"shutdown"}',
     'request: unknown request "shutdown" (expected send, command, cancel, status or '
     'watch)'),
    (b'{"request":"send","rtu":7,"attempts":0}',
     "attempts: value 0 out of range (at least 1)"),
    (b'{"request":"send","rtu":7,"payload":"XYZ"}',
     "payload: expected pairs of hex digits"),
    (b'{"request":"send","rtu":42}', "rtu: no [[rtu]] with id 42"),
    (b'{"request":"send","rtu":7,"protocol":"NOPE"}', 'protocol: unknown protocol "NOPE"'),
    (b'{"request":"cancel","id":77}', "id: no command with id 77"),
    (b"\xff\xfe", "not JSON: expected one object per line"),
]


class ControlTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qvr-control-e2e-")
        self.line = os.path.join(self.tmp, "line.tty")
        self.modem = os.path.join(self.tmp, "modem.tty")
        self.sock = os.path.join(self.tmp, "control.sock")
        self.sim = None
        self.host = None
        self.extra = []

    def tearDown(self):
        for p in self.extra + [self.host, self.sim]:
            if p is not None and p.proc.poll() is None:
                p.terminate(signal.SIGKILL)

    def start_sim(self, rtus, extra=()):
        args = [SIM, "--link", self.line]
        for r in rtus:
            args += ["--rtu", r]
        self.sim = Process(args + list(extra))
        self.assertIsNotNone(self.sim.wait_for_line("READY", timeout=10), self.sim.dump())

    def start_host(self, config):
        path = os.path.join(self.tmp, "qvrhost.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(config)
        args = [QVRHOST, "--config", path, "--control", self.sock]
        if PLUGINS:
            args += ["--plugins", PLUGINS]
        self.host = Process(args)
        self.assertIsNotNone(self.host.wait_for_line("control socket " + self.sock, "stderr",
                                                     timeout=10), self.host.dump())

    def qvrctl(self, *args, timeout=60):
        return subprocess.run([QVRCTL, "--socket", self.sock] + list(args), capture_output=True,
                              text=True, timeout=timeout)

    def stop_all(self):
        self.assertEqual(self.host.terminate(), 0, self.host.dump())
        time.sleep(0.3)
        self.assertEqual(self.sim.terminate(), 0, self.sim.dump())

    def outcomes_told(self):
        """{command number: outcome text after the colon}: each command's one outcome, from the
        runner's line as it settled or, for one the stop left unsettled, from the exit report."""
        return outcomes_told(self.host.lines("stderr"))

    def dump(self):
        return self.host.dump() + "\n--- simulator ---\n" + "\n".join(self.sim.lines()[-50:])


def direct_config(line, rtus, reply_timeout=10):
    return DIRECT_CONFIG.format(line=line, reply_timeout=reply_timeout) + "".join(
        RTU.format(id=i, address=0x0100 + i) for i in rtus)


def sim_rtus(rtus):
    return ["%d:0x%04X:%d" % (i, 0x0100 + i, 70 + i) for i in rtus]


class SendWaitDirect(ControlTest):
    def test_send_wait_is_answered_and_watch_shows_the_frame_and_the_outcome(self):
        self.start_sim(sim_rtus([7]))
        self.start_host(direct_config(self.line, [7]))
        self.assertEqual(stat.S_IMODE(os.lstat(self.sock).st_mode), 0o660)
        self.assertTrue(stat.S_ISSOCK(os.lstat(self.sock).st_mode))

        watch = Process([QVRCTL, "--socket", self.sock, "watch", "--json", "--events",
                         "frame,outcome"])
        self.extra.append(watch)
        time.sleep(0.5)  # the watch is in place before the command goes
        r = self.qvrctl("send", "--rtu", "7", "--phone", "77", "--param", "4660", "--wait",
                        "--timeout", "20")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.dump())
        first, outcome = r.stdout.splitlines()
        self.assertEqual(first, "1")
        self.assertIn("outcome command 1 (RTU 7, channel direct): answered, 1 attempt(s)",
                      outcome)
        # The frame went out with the command's param, low byte first.
        self.assertIsNotNone(self.sim.wait_for_line("RX link " + hexs(link_frame(b"77",
                                                                                 b"\x34\x12"))))

        self.assertIsNotNone(watch.wait_for_line('"event":"outcome"', timeout=10), watch.dump())
        self.assertEqual(watch.terminate(signal.SIGINT), 0)
        events = [json.loads(l) for l in watch.lines()]
        frames = [e for e in events if e["event"] == "frame"]
        outcomes = [e for e in events if e["event"] == "outcome"]
        self.assertEqual([(f["rtu"], f["channel"], f["payload"]) for f in frames],
                         [(7, "direct", "4F 4B")])
        self.assertEqual([(o["id"], o["outcome"], o["attempts"]) for o in outcomes],
                         [(1, "answered", 1)])
        self.assertIsNotNone(outcomes[0]["due"])
        self.assertIsNotNone(outcomes[0]["answered"])
        self.assertLess(events.index(frames[0]), events.index(outcomes[0]))

        r = self.qvrctl("command", "1", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        standing = json.loads(r.stdout)
        self.assertEqual((standing["state"], standing["outcome"]), ("settled", "answered"))
        self.assertTrue(standing["source"].startswith("control socket (uid %d, gid %d, pid "
                                                      % (os.getuid(), os.getgid()))
                        , standing)
        # The runner logged who sent it.
        self.assertTrue(any("command 1 (RTU 7, channel direct) submitted by control socket "
                            "(uid %d" % os.getuid() in l for l in self.host.lines("stderr")),
                        self.dump())
        r = self.qvrctl("cancel", "1")
        self.assertEqual(r.returncode, 1)
        self.assertIn("has its outcome already (answered)", r.stderr)

        self.stop_all()
        self.assertFalse(os.path.lexists(self.sock), "the socket is removed at exit")
        self.assertTrue(self.outcomes_told()[1].startswith("answered, 1 attempt(s)"))
        r = self.qvrctl("status")
        self.assertEqual(r.returncode, 3)
        self.assertIn("cannot reach the runner at " + self.sock, r.stderr)


class SendWaitDial(ControlTest):
    def test_send_wait_is_answered_in_dial_mode(self):
        self.start_sim(["8:0x0108:555:sleep,unsolicited"], ["--modem", self.modem])
        self.start_host(dial_config(self.line, self.modem, reply_timeout=5, commands=()))
        watch = Process([QVRCTL, "--socket", self.sock, "watch", "--events", "dial,outcome"])
        self.extra.append(watch)
        time.sleep(0.5)
        r = self.qvrctl("send", "--rtu", "8", "--phone", "555", "--param", "2", "--wait",
                        "--timeout", "60", timeout=90)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.dump())
        self.assertIn("answered", r.stdout.splitlines()[1])
        self.assertIsNotNone(watch.wait_for_line("outcome command 1", timeout=10), watch.dump())
        self.assertIsNotNone(watch.wait_for_line("modem port 3: result CONNECT", timeout=10),
                             watch.dump())
        self.assertEqual(watch.terminate(signal.SIGINT), 0)
        lines = watch.lines()
        self.assertTrue(any(l.endswith("dial channel dial, modem port 3: ATDT555") for l in lines),
                        "\n".join(lines))
        self.assertTrue(any("modem port 3: result CONNECT" in l for l in lines), "\n".join(lines))
        self.stop_all()
        self.assertIn("RX modem ATDT555\\r", self.sim.lines())


def connect_served(path, refusals):
    """A connection the runner serves. At most 64 clients are served at once, so of 100 that
    come together some are refused with a line saying so; those try again, as a client
    should."""
    while True:
        c = Control(path)
        try:
            r = c.ask({"request": "status"})
            if r.get("ok"):
                return c
            if "too many clients" not in r.get("error", ""):
                raise AssertionError(r)
        except (BrokenPipeError, ConnectionResetError, TypeError):
            pass  # refused and closed before the request got in
        c.close()
        refusals.append(1)
        time.sleep(0.02)


def send_many(path, client, count, rtus, results, errors, refusals):
    """One client: count send requests, one after another, each answered with an id."""
    try:
        c = connect_served(path, refusals)
        for n in range(count):
            param = client * 100 + n + 1
            rtu = rtus[(client + n) % len(rtus)]
            r = c.ask({"request": "send", "rtu": rtu, "phone": str(70 + rtu), "param": param})
            if not r.get("ok"):
                errors.append(r)
                continue
            results.append((r["id"], rtu, param))
        c.close()
    except Exception as e:  # noqa: BLE001 - the test reports it
        errors.append(repr(e))


def run_clients(path, clients, per_client, rtus):
    results, errors, threads, refusals = [], [], [], []
    for client in range(clients):
        t = threading.Thread(target=send_many,
                             args=(path, client, per_client, rtus, results, errors, refusals))
        threads.append(t)
        t.start()
    for t in threads:
        t.join(timeout=120)
    return results, errors


def wait_settled(control, ids, limit):
    """Outcome events for ids, gathered from a watching connection until each has one."""
    outcomes = {}
    deadline = time.monotonic() + limit
    while len(outcomes) < len(ids) and time.monotonic() < deadline:
        line = control.read_line()
        if line is None:
            break
        e = json.loads(line)
        if e.get("event") == "outcome":
            outcomes.setdefault(e["id"], []).append(e)
    return outcomes


RTUS = [1, 2, 3, 4, 5]


class ManyClients(ControlTest):
    def test_100_clients_sending_10_commands_each_get_one_outcome_each(self):
        self.start_sim(sim_rtus(RTUS))
        self.start_host(direct_config(self.line, RTUS, reply_timeout=30))
        watcher = Control(self.sock, timeout=60)
        self.assertTrue(watcher.ask({"request": "watch", "events": ["outcome"]})["ok"])

        results, errors = run_clients(self.sock, 100, 10, RTUS)
        self.assertEqual(errors, [])
        self.assertEqual(len(results), 1000)
        ids = {r[0] for r in results}
        self.assertEqual(len(ids), 1000, "every command has its own id")

        outcomes = wait_settled(watcher, ids, limit=90)
        self.assertEqual(set(outcomes), ids, "%d of 1000 settled\n%s"
                         % (len(outcomes), self.dump()))
        for i, events in outcomes.items():
            self.assertEqual([e["outcome"] for e in events], ["answered"], i)
        self.stop_all()

        # Each command went out exactly once: its param, as the payload, on the line once.
        sent = [l for l in self.sim.lines() if l.startswith("RX link ")]
        for _, rtu, param in results:
            frame = "RX link " + hexs(link_frame(str(70 + rtu).encode(),
                                                 bytes([param & 0xFF, param >> 8])))
            self.assertEqual(sent.count(frame), 1, frame)
        at_exit = self.outcomes_told()
        self.assertEqual(set(at_exit), ids)
        self.assertTrue(all(v.startswith("answered, 1 attempt(s)") for v in at_exit.values()))


class ExitReport(ControlTest):
    def test_the_exit_report_of_thousands_of_settled_commands_is_a_few_lines(self):
        # RTU 8 leaves its first command unanswered; its second, exclusive, waits behind it.
        self.start_sim(sim_rtus(RTUS) + ["8:0x0108:78:drop=1"])
        self.start_host(direct_config(self.line, RTUS + [8], reply_timeout=30))
        watcher = Control(self.sock, timeout=60)
        self.assertTrue(watcher.ask({"request": "watch", "events": ["outcome"]})["ok"])
        results, errors = run_clients(self.sock, 25, 100, RTUS)
        self.assertEqual(errors, [])
        ids = {r[0] for r in results}
        self.assertEqual(len(ids), 2500)
        outcomes = wait_settled(watcher, ids, limit=90)
        self.assertEqual(set(outcomes), ids, "%d of 2500 settled\n%s"
                         % (len(outcomes), self.dump()))

        c = Control(self.sock)
        sent = c.ask({"request": "send", "rtu": 8, "phone": "78", "param": 1})
        waiting = c.ask({"request": "send", "rtu": 8, "phone": "78", "param": 2,
                         "exclusive": True})
        c.close()
        self.assertTrue(sent["ok"] and waiting["ok"], (sent, waiting))
        self.assertIsNotNone(self.sim.wait_for_line(
            "RX link " + hexs(link_frame(b"78", bytes([1, 0]))), timeout=10), self.dump())
        self.stop_all()

        stderr = self.host.lines("stderr")
        at_exit = [l for l in stderr if "at exit: " in l]
        self.assertEqual(settled_counts_at_exit(stderr), {"answered": 2500}, "\n".join(at_exit))
        self.assertEqual(len(at_exit), 3, "the count and the two unsettled ones\n"
                         + "\n".join(at_exit))
        told = outcomes_told(stderr)
        self.assertEqual(len(told), 2502)
        self.assertTrue(told[sent["id"]].startswith("interrupted, 1 attempt(s)"),
                        told[sent["id"]])
        self.assertTrue(told[waiting["id"]].startswith("still pending, 0 attempt(s)"),
                        told[waiting["id"]])
        self.assertTrue(all(told[i].startswith("answered, 1 attempt(s)") for i in ids))


class SlowWatcher(ControlTest):
    # A command makes about five events (its two log lines, the reply's frame and log line,
    # the outcome): 3,000 of them overflow a queue of 10,000 events beside what the socket
    # buffers hold.
    CLIENTS, PER_CLIENT = 30, 100

    def test_a_watcher_that_never_reads_holds_up_nothing_and_is_told_its_loss(self):
        self.start_sim(sim_rtus(RTUS))
        self.start_host(direct_config(self.line, RTUS, reply_timeout=30))
        # Watches everything and reads nothing while the commands flow.
        sleeper = Control(self.sock, timeout=60)
        sleeper.send_line(b'{"request":"watch"}')
        watcher = Control(self.sock, timeout=60)
        self.assertTrue(watcher.ask({"request": "watch", "events": ["outcome"]})["ok"])

        results, errors = run_clients(self.sock, self.CLIENTS, self.PER_CLIENT, RTUS)
        self.assertEqual(errors, [])
        ids = {r[0] for r in results}
        self.assertEqual(len(ids), self.CLIENTS * self.PER_CLIENT)
        outcomes = wait_settled(watcher, ids, limit=90)
        self.assertEqual(set(outcomes), ids, "%d of %d settled" % (len(outcomes), len(ids)))
        for events in outcomes.values():
            e = events[0]
            self.assertEqual(e["outcome"], "answered")
            due = time.mktime(time.strptime(e["due"], "%Y-%m-%d %H:%M:%S"))
            answered = time.mktime(time.strptime(e["answered"], "%Y-%m-%d %H:%M:%S"))
            self.assertLessEqual(answered - due, 30, e)

        # Now it reads: what it kept, then one count of what it lost.
        lost, kept = 0, 0
        sleeper.sock.settimeout(5)
        try:
            while True:
                line = sleeper.read_line()
                if line is None:
                    break
                e = json.loads(line)
                if e.get("event") == "lost":
                    lost += e["count"]
                    break
                kept += 1
        except socket.timeout:
            pass
        self.assertGreater(lost, 0, "kept %d" % kept)
        self.assertGreaterEqual(kept, 10000)
        self.assertTrue(self.host.proc.poll() is None)
        self.stop_all()


class BadInput(ControlTest):
    def connect_when_there_is_room(self):
        """A connection the runner serves, once it has seen the ones that closed go."""
        for _ in range(100):
            k = Control(self.sock)
            k.send_line(b'{"request":"status"}')
            line = k.read_line()
            if line is not None and json.loads(line).get("ok"):
                return k
            k.close()
            time.sleep(0.05)
        self.fail("the runner kept refusing connections after the others closed")

    def test_bad_input_gets_an_error_line_each_and_the_runner_keeps_running(self):
        self.start_sim(sim_rtus([7]))
        self.start_host(direct_config(self.line, [7]))
        c = Control(self.sock)
        for line, error in BAD_LINES:
            c.send_line(line)
            answer = json.loads(c.read_line())
            self.assertEqual((answer["ok"], answer["error"]), (False, error), line)

        crowd = [Control(self.sock) for _ in range(63)]  # with c: 64
        for k in crowd:
            self.assertTrue(k.ask({"request": "status"})["ok"])
        refused = Control(self.sock)
        self.assertEqual(json.loads(refused.read_line())["error"],
                         "too many clients: at most 64 at once")
        self.assertIsNone(refused.read_line())
        for k in crowd:
            k.close()

        big = self.connect_when_there_is_room()
        big.send_line(b"x" * (64 * 1024 + 10))
        self.assertEqual(json.loads(big.read_line())["error"],
                         "line longer than 65536 bytes; closing the connection")
        self.assertIsNone(big.read_line(), "an orderly end after the error")
        big.close()

        # A client that vanishes mid-line does no harm either.
        half = self.connect_when_there_is_room()
        half.sock.sendall(b'{"request":"sen')
        half.close()

        r = self.qvrctl("send", "--rtu", "7", "--phone", "77", "--wait", "--timeout", "20")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.dump())
        self.assertEqual(self.qvrctl("send", "--rtu", "bad").returncode, 2)
        r = self.qvrctl("send", "--rtu", "42")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "qvrctl: rtu: no [[rtu]] with id 42\n")
        self.assertTrue(c.ask({"request": "status"})["ok"])
        self.stop_all()


class SocketPlace(ControlTest):
    def run_host(self, config, extra=()):
        path = os.path.join(self.tmp, "other.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(config)
        args = [QVRHOST, "--config", path, "--duration", "1"] + list(extra)
        if PLUGINS:
            args += ["--plugins", PLUGINS]
        return subprocess.run(args, capture_output=True, text=True, timeout=30)

    def test_the_socket_comes_from_the_file_and_is_not_taken_from_a_live_runner(self):
        self.start_sim(sim_rtus([7]))
        config = direct_config(self.line, [7]) + '\n[control]\nsocket = "%s"\n' % self.sock
        path = os.path.join(self.tmp, "qvrhost.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(config)
        args = [QVRHOST, "--config", path] + (["--plugins", PLUGINS] if PLUGINS else [])
        self.host = Process(args)
        self.assertIsNotNone(self.host.wait_for_line("control socket " + self.sock, "stderr",
                                                     timeout=10), self.host.dump())
        # A second runner on the same socket: refused, the first one goes on answering.
        second = self.run_host(config)
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertIn("control socket %s: another runner answers on this socket" % self.sock,
                      second.stderr)
        self.assertTrue(self.qvrctl("status").returncode == 0)
        self.stop_all()
        self.assertFalse(os.path.lexists(self.sock))

    def test_a_stale_socket_is_replaced_and_anything_else_is_left_alone(self):
        config = direct_config(self.line, [7])
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(self.sock)
        stale.close()  # its runner is gone; the file stays
        r = self.run_host(config, ["--control", self.sock])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("control socket " + self.sock, r.stderr)
        self.assertFalse(os.path.lexists(self.sock), "removed at exit")

        with open(self.sock, "w") as f:
            f.write("not a socket")
        r = self.run_host(config, ["--control", self.sock])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("%s: exists and is not a socket; it is left alone" % self.sock, r.stderr)
        with open(self.sock) as f:
            self.assertEqual(f.read(), "not a socket")

    def test_a_refused_socket_is_told_in_a_stamped_line_with_its_control_bytes_escaped(self):
        odd = os.path.join(self.tmp, "a\x1b[2Jb")
        os.mkdir(odd)
        sock = os.path.join(odd, "control.sock")
        with open(sock, "w") as f:
            f.write("not a socket")
        r = self.run_host(direct_config(self.line, [7]), ["--control", sock])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertNotIn("\x1b", r.stderr)
        shown = sock.replace("\x1b", "\\x1B")
        self.assertRegex(r.stderr, r"(?m)^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d qvrhost: control socket "
                         + re.escape(shown) + ": exists and is not a socket; it is left alone$")

    def test_a_socket_directory_anyone_may_write_to_is_refused_unless_sticky(self):
        config = direct_config(self.line, [7])
        public = os.path.join(self.tmp, "public")
        os.mkdir(public)
        os.chmod(public, 0o777)
        sock = os.path.join(public, "control.sock")
        r = self.run_host(config, ["--control", sock])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("qvrhost: control socket %s: writable by every user and without the "
                      "sticky bit" % public, r.stderr)
        self.assertFalse(os.path.lexists(sock))

        os.chmod(public, 0o1777)
        r = self.run_host(config, ["--control", sock])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("control socket %s: writable by every user (with the sticky bit)" % public,
                      r.stderr)
        self.assertEqual(os.listdir(public), [], "nothing left behind")

    def test_an_unknown_control_group_is_a_configuration_error(self):
        config = direct_config(self.line, [7]) + '\n[control]\ngroup = "no-such-group-qvr"\n'
        r = self.run_host(config, ["--control", self.sock])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertRegex(r.stderr, r"other\.toml:\d+: control\.group: no group "
                                   r'"no-such-group-qvr" on this system')
        self.assertFalse(os.path.lexists(self.sock))


def rtu_with_phone(config, rtu, phone):
    """The configuration with the text address of that [[rtu]] given."""
    marker = "id = %d\n" % rtu
    return config.replace(marker, marker + 'phone = "%s"\n' % phone, 1)


def wait_outcome(control, command_id, limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        r = control.ask({"request": "command", "id": command_id})
        if "outcome" in r:
            return r["outcome"]
        time.sleep(0.1)
    return None


class AnswerMatching(ControlTest):
    def test_a_reply_settles_the_command_sent_to_its_rtus_text_address(self):
        # Two commands out for RTU 7, the first to a text address no RTU has: the reply is
        # the second one's, and the first ends unanswered.
        self.start_sim(sim_rtus([7]))
        self.start_host(rtu_with_phone(direct_config(self.line, [7], reply_timeout=4), 7, "77"))
        watcher = Control(self.sock)
        watcher.ask({"request": "watch", "events": ["frame"]})
        control = Control(self.sock)
        stray = control.ask({"request": "send", "rtu": 7, "phone": "99", "param": 1})["id"]
        good = control.ask({"request": "send", "rtu": 7, "phone": "77", "param": 2})["id"]
        self.assertEqual(wait_outcome(control, good), "answered", self.dump())
        self.assertEqual(wait_outcome(control, stray), "unanswered", self.dump())
        frame = json.loads(watcher.read_line())
        self.assertEqual((frame["rtu"], frame["answers"]), (7, good))
        # The frame to the stray address did go out first.
        rx = [l for l in self.sim.lines() if l.startswith("RX link ")]
        stray_frame = "RX link " + hexs(link_frame(b"99", b"\x01\x00"))
        good_frame = "RX link " + hexs(link_frame(b"77", b"\x02\x00"))
        self.assertLess(rx.index(stray_frame), rx.index(good_frame))
        status = control.ask({"request": "status"})
        self.assertEqual(status["channels"][0]["unmatched_replies"], 0)
        watcher.close()
        control.close()
        self.stop_all()


LEDGER = """
[ledger]
path = "{ledger}"
"""


class AcrossARestart(ControlTest):
    def setUp(self):
        super().setUp()
        self.ledger = os.path.join(self.tmp, "ledger.db")

    def config(self):
        return direct_config(self.line, [7], reply_timeout=10) + LEDGER.format(ledger=self.ledger)

    def kill_host(self):
        self.host.proc.send_signal(signal.SIGKILL)
        self.host.wait(10)
        self.host = None
        # The socket of the killed runner stays; the next one replaces it.

    def test_a_late_reply_after_a_restart_settles_no_newer_command(self):
        # The RTU answers 4 s after each command; the runner is killed once A's frame is on
        # the line, and B is sent by the next one before A's reply comes.
        self.start_sim(["7:0x0107:77:delay=4"])
        self.start_host(self.config())
        control = Control(self.sock)
        a = control.ask({"request": "send", "rtu": 7, "phone": "77", "param": 1})["id"]
        a_frame = "RX link " + hexs(link_frame(b"77", b"\x01\x00"))
        self.assertIsNotNone(self.sim.wait_for_line(a_frame, timeout=10), self.dump())
        sent_at = time.monotonic()
        self.kill_host()
        control.close()

        self.start_host(self.config())
        self.assertIsNotNone(self.host.wait_for_line("at start: command %d " % a, "stderr",
                                                     timeout=5))
        watcher = Control(self.sock)
        watcher.ask({"request": "watch", "events": ["frame", "outcome"]})
        control = Control(self.sock)
        b = control.ask({"request": "send", "rtu": 7, "phone": "77", "param": 2})["id"]
        b_frame = "RX link " + hexs(link_frame(b"77", b"\x02\x00"))
        self.assertIsNotNone(self.sim.wait_for_line(b_frame, timeout=10), self.dump())
        self.assertLess(time.monotonic() - sent_at, 4.0, "B went out after A's reply: no test")

        events = []
        while not any(e["event"] == "outcome" for e in events):
            events.append(json.loads(watcher.read_line()))
        frames = [e for e in events if e["event"] == "frame"]
        # A's reply came first; B is settled by the second, its own.
        self.assertEqual(len(frames), 2, "B settled by A's reply: %s" % events)
        self.assertEqual([(f["answers"], f.get("late", False)) for f in frames],
                         [(a, True), (b, False)], events)
        outcome = [e for e in events if e["event"] == "outcome"][0]
        self.assertEqual((outcome["id"], outcome["outcome"]), (b, "answered"))
        self.assertEqual(control.ask({"request": "command", "id": a})["outcome"], "interrupted")
        self.assertIsNotNone(self.host.wait_for_line(
            "a late reply of RTU 7 on channel direct answers command %d, interrupted" % a,
            "stderr", timeout=1))
        watcher.close()
        control.close()
        self.stop_all()

    def test_a_send_with_a_ref_repeated_after_a_kill_makes_one_command(self):
        self.start_sim(sim_rtus([7]))
        self.start_host(self.config())
        control = Control(self.sock)
        first = control.ask({"request": "send", "rtu": 7, "phone": "77", "ref": "job-1"})
        self.assertEqual(first["repeated"], False)
        again = control.ask({"request": "send", "rtu": 7, "phone": "77", "ref": "job-1"})
        self.assertEqual((again["id"], again["repeated"]), (first["id"], True))
        self.kill_host()
        control.close()

        self.start_host(self.config())
        r = self.qvrctl("send", "--rtu", "7", "--phone", "77", "--ref", "job-1")
        self.assertEqual((r.returncode, r.stdout), (0, "%d\n" % first["id"]), r.stderr)
        other = Control(self.sock).ask({"request": "send", "rtu": 7, "ref": "job-2"})
        self.assertEqual((other["id"], other["repeated"]), (first["id"] + 1, False))
        self.stop_all()
        frames = [l for l in self.sim.lines()
                  if l == "RX link " + hexs(link_frame(b"77", b"\x00\x00"))]
        self.assertLessEqual(len(frames), 1, "the command went out once at most")


class FakeRunner:
    """A socket that answers qvrctl's requests with the lines given, one list per request in
    order; it stands for a runner of another version, or something else on the path."""

    def __init__(self, path, answers):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(4)
        self.answers = answers
        self.requests = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.listener.accept()
        with conn:
            buf = b""
            for lines in self.answers:
                while b"\n" not in buf:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                request, buf = buf.split(b"\n", 1)
                self.requests.append(json.loads(request))
                for line in lines:
                    conn.sendall(line.encode() + b"\n")
            # Holds the connection open until qvrctl leaves.
            while conn.recv(65536):
                pass

    def close(self):
        self.listener.close()
        self.thread.join(timeout=5)


class CtlAgainstAFakeRunner(ControlTest):
    WATCHING = '{"ok":true,"watching":["outcome"]}'

    def run_ctl(self, answers, *args, env=None):
        fake = FakeRunner(self.sock, answers)
        try:
            if env is None:
                r = self.qvrctl(*args, timeout=20)
            else:
                r = subprocess.run([QVRCTL] + list(args), capture_output=True, text=True,
                                   timeout=20, env=env)
        finally:
            fake.close()
            os.unlink(self.sock)
        return r, fake.requests

    def test_a_field_of_the_wrong_type_is_a_clear_refusal_never_an_abort(self):
        cases = [
            (["status"], [['{"ok":"yes"}']], "ok: expected true or false"),
            (["send", "--rtu", "7"], [['{"ok":true,"id":"seven"}']], "id: expected an integer"),
            (["send", "--rtu", "7"], [['{"ok":true}']], "id: missing"),
            (["status"], [['{"ok":false,"error":5}']], "error: expected a string"),
            (["status"], [['{"ok":true,"channels":{},"rtus":[],"pending":[]}']],
             "channels: expected a list"),
            (["status"], [['{"ok":true,"channels":[7],"rtus":[],"pending":[]}']],
             "channels: expected a list of objects"),
            (["command", "3"], [['{"ok":true,"id":3,"outcome":7}']],
             "outcome: expected a string"),
            (["cancel", "3"], [['{"ok":true,"id":null}']], "id: expected an integer"),
            (["watch"], [['{"ok":true,"watching":"all"}']], "watching: expected a list"),
            (["send", "--rtu", "7", "--wait"], [[self.WATCHING], ['{"ok":true,"id":4}',
              '{"event":"outcome","id":4,"outcome":true}']], "outcome: expected a string"),
        ]
        for args, answers, problem in cases:
            with self.subTest(args=args, problem=problem):
                r, _ = self.run_ctl(answers, *args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.strip().splitlines()[-1],
                                 "qvrctl: the runner's answer does not read right: " + problem)
                self.assertNotIn("terminate", r.stderr)

        # An outcome event that comes before the send's answer is checked as well.
        r, _ = self.run_ctl([[self.WATCHING], ['{"event":"outcome","id":"4","outcome":"x"}',
                                               '{"ok":true,"id":4}']], "send", "--rtu", "7",
                            "--wait")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("id: expected an integer", r.stderr)

    def test_json_prints_the_answer_as_it_came_and_seconds_read_as_given(self):
        line = '{"ok":true,"state":"pending","id":3,"b":[1, 2],"a":"\\u00e9"}'
        r, _ = self.run_ctl([[line]], "command", "3", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, line + "\n")

        r, requests = self.run_ctl([[self.WATCHING], ['{"ok":true,"id":4}']], "send", "--rtu",
                                   "7", "--ref", "job-1", "--wait", "--timeout", "0.01")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("command 4 has no outcome after 0.01 s", r.stderr)
        self.assertEqual(requests[1], {"request": "send", "rtu": 7, "ref": "job-1"})

    def test_without_socket_the_runtime_directory_is_tried_first(self):
        self.sock = os.path.join(self.tmp, "control.sock")
        env = dict(os.environ)
        env["RUNTIME_DIRECTORY"] = self.tmp
        env["XDG_RUNTIME_DIR"] = os.path.join(self.tmp, "nothing-here")
        r, _ = self.run_ctl([['{"ok":true,"id":5}']], "send", "--rtu", "7", env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "5\n")

        # No runner anywhere: every place tried is named, the unit's own last.
        env["RUNTIME_DIRECTORY"] = os.path.join(self.tmp, "gone")
        r = subprocess.run([QVRCTL, "status"], capture_output=True, text=True, timeout=20,
                           env=env)
        self.assertEqual(r.returncode, 3, r.stderr)
        for place in (env["RUNTIME_DIRECTORY"] + "/control.sock",
                      env["XDG_RUNTIME_DIR"] + "/qvrhost.sock", "/run/qvrhost/control.sock"):
            self.assertIn(place, r.stderr)


if __name__ == "__main__":
    unittest.main()
