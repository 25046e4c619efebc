"""The ledger file of a running qvrhost, against qvr-rtu-sim: commands sent through the control
socket while the runner is killed and restarted, a kill in the middle of a burst, a file system
that fills up, and files a runner must refuse. Each test class is its own ctest entry, with its
own temporary directory and socket."""

import json
import os
import random
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qvr_e2e import Process, hexs, link_frame  # noqa: E402

QVRHOST = os.environ.get("QVRHOST", "qvrhost")
SIM = os.environ.get("QVR_RTU_SIM", "qvr-rtu-sim")
PLUGINS = os.environ.get("QVR_PLUGINS", "")

RTUS = [1, 2, 3, 4, 5]

CONFIG = """
[host]
tick_ms = 50
reply_timeout = 30

[ledger]
path = "{ledger}"

[[port]]
number = 1
device = "{line}"

[[channel]]
name = "direct"
port = 1
param = "SLEEP:30,ACTIVE:0,CMD:3"
""" + "".join("""
[[rtu]]
id = {id}
address = 0x{address:04X}
callset = "GPRS_SERIAL(COM1)"
""".format(id=i, address=0x0100 + i) for i in RTUS)


def frame_of(rtu, param):
    """What the line carries for a command to rtu with that param (its payload, low byte
    first, at the RTU's text address)."""
    return "RX link " + hexs(link_frame(str(70 + rtu).encode(), bytes([param & 0xFF, param >> 8])))


class Control:
    """One connection to the control socket: a request line out, its response line in."""

    def __init__(self, path, timeout=10.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buf = b""

    def ask(self, request):
        """The response as a dict; None when the runner went away first."""
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def close(self):
        self.sock.close()


def read_ledger(path):
    """{id: row} of the ledger file, read-only, as another program on the machine would."""
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=10)
    try:
        db.row_factory = sqlite3.Row
        return {r["id"]: dict(r) for r in db.execute("SELECT * FROM command")}
    finally:
        db.close()


def integrity(path):
    db = sqlite3.connect(path, timeout=10)
    try:
        return db.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        db.close()


class LedgerTest(unittest.TestCase):
    def small_tmpfs(self, size):
        """A tmpfs of that size in the test's directory (skips the test where mounting needs a
        root it does not have); unmounted at the end."""
        small = os.path.join(self.tmp, "small")
        os.mkdir(small)
        if os.geteuid() != 0 or subprocess.run(
                ["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", small],
                capture_output=True).returncode != 0:
            self.skipTest("mounting a small tmpfs needs root")
        self.addCleanup(subprocess.run, ["umount", "-l", small], capture_output=True)
        return small

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qvr-ledger-e2e-")
        self.line = os.path.join(self.tmp, "line.tty")
        self.sock = os.path.join(self.tmp, "control.sock")
        self.ledger = os.path.join(self.tmp, "ledger.db")
        self.config = os.path.join(self.tmp, "qvrhost.toml")
        self.sim = None
        self.host = None
        self.runs = []  # every runner started, in order

    def tearDown(self):
        for p in self.runs + [self.sim]:
            if p is not None and p.proc.poll() is None:
                p.terminate(signal.SIGKILL)

    def start_sim(self, options=""):
        args = [SIM, "--link", self.line]
        for i in RTUS:
            args += ["--rtu", "%d:0x%04X:%d%s" % (i, 0x0100 + i, 70 + i, options)]
        self.sim = Process(args)
        self.assertIsNotNone(self.sim.wait_for_line("READY", timeout=10), self.sim.dump())

    def write_config(self, ledger=None):
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(CONFIG.format(line=self.line, ledger=ledger or self.ledger))

    def runner(self, *extra):
        args = [QVRHOST, "--config", self.config, "--control", self.sock]
        if PLUGINS:
            args += ["--plugins", PLUGINS]
        return Process(args + list(extra))

    def start_host(self):
        self.host = self.runner()
        self.runs.append(self.host)
        self.assertIsNotNone(self.host.wait_for_line("control socket " + self.sock, "stderr",
                                                     timeout=15), self.host.dump())

    def kill_host(self):
        self.host.proc.kill()
        self.host.wait()

    def all_stderr(self):
        return [l for p in self.runs for l in p.lines("stderr")]

    def wait_all_settled(self, ids, limit=90):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            rows = read_ledger(self.ledger)
            if all(i in rows and rows[i]["state"] == "settled" for i in ids):
                return rows
            time.sleep(0.2)
        return read_ledger(self.ledger)

    def dump(self):
        return ("\n".join("--- run %d ---\n%s" % (n, p.dump()) for n, p in enumerate(self.runs)) +
                "\n--- simulator ---\n" + "\n".join(self.sim.lines()[-200:]))


class Submitter(threading.Thread):
    """Sends commands one by one, each with its own param, until `wanted` are acknowledged;
    across runner restarts it connects again. A command whose answer never came may still have
    been taken: it is tried again under a new param, never the same one."""

    def __init__(self, sock, wanted, pause, first_param=1):
        super().__init__(daemon=True)
        self.sock, self.wanted, self.pause = sock, wanted, pause
        self.param = first_param
        self.accepted = {}  # id -> (rtu, param)
        self.unanswered = []  # (rtu, param) whose response never came
        self.refused = []  # error lines
        self.lock = threading.Lock()

    def run(self):
        control = None
        deadline = time.monotonic() + 120
        while len(self.accepted) < self.wanted and time.monotonic() < deadline:
            if control is None:
                try:
                    control = Control(self.sock)
                except OSError:
                    time.sleep(0.05)
                    continue
            rtu = RTUS[self.param % len(RTUS)]
            param = self.param
            self.param += 1
            try:
                r = control.ask({"request": "send", "rtu": rtu, "phone": str(70 + rtu),
                                 "param": param})
            except (OSError, ValueError):
                r = None
            if r is None:
                self.unanswered.append((rtu, param))
                control.close()
                control = None
                continue
            with self.lock:
                if r.get("ok"):
                    self.accepted[r["id"]] = (rtu, param)
                else:
                    self.refused.append(r.get("error", ""))
            time.sleep(self.pause)
        if control is not None:
            control.close()


class KillRestart(LedgerTest):
    def test_200_commands_through_five_kills_end_with_one_outcome_each_and_none_sent_twice(self):
        seed = int(os.environ.get("QVR_E2E_SEED", time.time()))
        rnd = random.Random(seed)
        # Replies a little late, so that a kill finds commands on the line and unanswered.
        self.start_sim(":delay=0.2")
        self.write_config()
        self.start_host()
        submitter = Submitter(self.sock, 200, pause=0.03)
        submitter.start()
        for _ in range(5):
            time.sleep(rnd.uniform(0.3, 1.5))
            self.kill_host()
            self.start_host()
        submitter.join(timeout=150)
        self.assertFalse(submitter.is_alive())
        self.assertEqual(len(submitter.accepted), 200, submitter.refused)
        accepted = submitter.accepted

        rows = self.wait_all_settled(accepted)
        info = "seed %d\n%s" % (seed, self.dump())
        # A command from the first run, found by a later one.
        first = min(accepted)
        control = Control(self.sock)
        r = control.ask({"request": "command", "id": first})
        control.close()
        self.assertTrue(r["ok"], r)
        self.assertEqual((r["id"], r["state"]), (first, "settled"), r)
        self.assertEqual(self.host.terminate(), 0, info)
        time.sleep(0.3)
        self.assertEqual(self.sim.terminate(), 0, info)

        self.assertEqual(integrity(self.ledger), "ok")
        rows = read_ledger(self.ledger)
        received = [l for l in self.sim.lines() if l.startswith("RX link ")]
        stderr = self.all_stderr()
        # A command interrupted by a kill keeps its RTU's next reply while it may still come.
        # When its own reply was lost with the runner (read and not yet settled, or written
        # while no runner had the line), that next reply was another command's: then one later
        # command of that RTU is left without one. Never more than the replies so taken.
        late = {}
        for line in stderr:
            m = re.search(r"a late reply of RTU (\d+) on channel", line)
            if m:
                late[int(m.group(1))] = late.get(int(m.group(1)), 0) + 1
        unanswered = {}
        interrupted = 0
        for i, (rtu, param) in accepted.items():
            self.assertIn(i, rows, "acknowledged command %d is missing\n%s" % (i, info))
            row = rows[i]
            self.assertEqual(row["state"], "settled", "%s\n%s" % (row, info))
            self.assertIn(row["outcome"], ("answered", "interrupted", "unanswered"),
                          "%s\n%s" % (row, info))
            on_line = received.count(frame_of(rtu, param))
            if row["outcome"] == "unanswered":
                unanswered[rtu] = unanswered.get(rtu, 0) + 1
                self.assertLessEqual(unanswered[rtu], late.get(rtu, 0), "%s\n%s" % (row, info))
                self.assertEqual(on_line, 1, "command %d\n%s" % (i, info))
            elif row["outcome"] == "answered":
                self.assertEqual(on_line, 1, "command %d\n%s" % (i, info))
            else:
                interrupted += 1
                self.assertLessEqual(on_line, 1, "command %d sent again\n%s" % (i, info))
                reported = [l for l in stderr if ("command %d (" % i) in l and
                            "interrupted" in l and "at start" in l]
                self.assertEqual(len(reported), 1, "command %d\n%s" % (i, info))
            # One outcome line at most across all runs (a kill may fall between the file and
            # the line), never two.
            told = [l for l in stderr if "at exit" not in l and
                    re.search(r": command %d \(RTU \d+, channel [^)]*\): " % i, l)]
            self.assertLessEqual(len(told), 1, "\n".join(told))
            # What was told is what the file kept: never "answered" and then "interrupted".
            for line in told:
                said = re.search(r"\): ([a-z ]+), \d+ attempt", line).group(1)
                self.assertEqual(said, row["outcome"], "%s\n%s" % (line, row))
        # Commands taken whose answer the client never got: each went out once at most.
        for (rtu, param) in submitter.unanswered:
            self.assertLessEqual(received.count(frame_of(rtu, param)), 1, (rtu, param))
        for row in rows.values():
            self.assertEqual(row["state"], "settled", row)
        self.assertGreater(interrupted, 0, "no kill found a command on the line\n" + info)
        print("seed %d: %d interrupted, %d unanswered submissions"
              % (seed, interrupted, len(submitter.unanswered)), file=sys.stderr)


class CleanRestart(LedgerTest):
    def test_a_stop_interrupts_the_sent_command_and_keeps_the_waiting_one_for_the_next_start(self):
        # The RTUs leave their first command unanswered: the second, exclusive, waits behind it.
        self.start_sim(":drop=1")
        self.write_config()
        self.start_host()
        control = Control(self.sock)
        sent = control.ask({"request": "send", "rtu": 1, "phone": "71", "param": 11})
        waiting = control.ask({"request": "send", "rtu": 1, "phone": "71", "param": 12,
                               "exclusive": True})
        control.close()
        self.assertTrue(sent["ok"] and waiting["ok"], (sent, waiting))
        self.assertIsNotNone(self.sim.wait_for_line(frame_of(1, 11), timeout=10), self.dump())
        time.sleep(0.5)
        self.assertEqual(self.host.terminate(), 0, self.dump())
        self.assertEqual(self.host.count(
            "at exit: command %d (RTU 1, channel direct): interrupted" % sent["id"], "stderr"), 1,
            self.dump())
        self.assertEqual(self.host.count(
            "at exit: command %d (RTU 1, channel direct): still pending (kept in the ledger file "
            "for the next start)" % waiting["id"], "stderr"), 1, self.dump())

        self.start_host()
        self.assertIsNotNone(self.host.wait_for_line(
            "1 pending command(s) taken back, 0 interrupted", "stderr", timeout=5), self.dump())
        self.assertIsNotNone(self.host.wait_for_line(
            "command %d (RTU 1, channel direct): answered" % waiting["id"], "stderr",
            timeout=15), self.dump())
        self.assertEqual(self.host.terminate(), 0, self.dump())
        time.sleep(0.3)
        received = [l for l in self.sim.lines() if l.startswith("RX link ")]
        self.assertEqual(received.count(frame_of(1, 11)), 1, "the interrupted one is not resent")
        self.assertEqual(received.count(frame_of(1, 12)), 1)
        rows = read_ledger(self.ledger)
        self.assertEqual((rows[sent["id"]]["outcome"], rows[waiting["id"]]["outcome"]),
                         ("interrupted", "answered"))


class KeptInMemory(LedgerTest):
    def run_commands(self, count):
        """count commands through the socket, answered one by one; their ids."""
        control = Control(self.sock)
        ids = []
        for n in range(count):
            rtu = RTUS[n % len(RTUS)]
            r = control.ask({"request": "send", "rtu": rtu, "phone": str(70 + rtu),
                             "param": 100 + n})
            self.assertTrue(r["ok"], r)
            ids.append(r["id"])
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            answers = [control.ask({"request": "command", "id": i}) for i in ids]
            if all("outcome" in r or "no longer kept" in r.get("error", "") for r in answers):
                break
            time.sleep(0.1)
        control.close()
        return ids

    def test_settled_commands_past_the_bound_are_read_from_the_file_or_said_to_be_no_longer_kept(self):
        self.start_sim()
        for ledger in (self.ledger, ""):
            with open(self.config, "w", encoding="utf-8") as f:
                f.write(CONFIG.format(line=self.line, ledger=ledger).replace(
                    "[ledger]\n", "[ledger]\nkeep_in_memory = 3\n"))
            self.start_host()
            ids = self.run_commands(12)
            control = Control(self.sock)
            first = control.ask({"request": "command", "id": ids[0]})
            last = control.ask({"request": "command", "id": ids[-1]})
            never = control.ask({"request": "command", "id": ids[-1] + 100})
            control.close()
            self.assertEqual(last.get("outcome"), "answered", (ledger, last, self.dump()))
            self.assertEqual(never.get("error"), "id: no command with id %d" % (ids[-1] + 100))
            if ledger:
                self.assertEqual((first.get("id"), first.get("outcome")), (ids[0], "answered"),
                                 first)
            else:
                self.assertFalse(first["ok"], first)
                self.assertTrue(first["error"].startswith(
                    "id: command %d was settled and is no longer kept" % ids[0]), first)
            self.assertEqual(self.host.terminate(), 0, self.dump())


class PowerCut(LedgerTest):
    def test_a_kill_during_a_burst_leaves_a_sound_file_with_every_acknowledged_command(self):
        self.start_sim()
        self.write_config()
        self.start_host()
        submitters = [Submitter(self.sock, 10000, pause=0, first_param=1 + 10000 * k)
                      for k in range(6)]
        for s in submitters:
            s.start()
        # In the middle of the burst: once a hundred are taken (a slow disk takes longer).
        deadline = time.monotonic() + 60
        while (sum(len(s.accepted) for s in submitters) < 100 and
               time.monotonic() < deadline):
            time.sleep(0.01)
        time.sleep(random.uniform(0, 0.2))
        self.kill_host()
        for s in submitters:
            s.wanted = 0
        for s in submitters:
            s.join(timeout=10)
        acknowledged = {i for s in submitters for i in s.accepted}
        self.assertGreaterEqual(len(acknowledged), 100, "the burst never got going")
        self.assertTrue(all(s.is_alive() is False for s in submitters))
        print("%d acknowledged before the kill" % len(acknowledged), file=sys.stderr)

        self.assertEqual(integrity(self.ledger), "ok")
        rows = read_ledger(self.ledger)
        missing = sorted(acknowledged - set(rows))
        self.assertEqual(missing, [], "acknowledged and not in the file")
        for s in submitters:
            for i, (rtu, param) in s.accepted.items():
                self.assertEqual(rows[i]["param"], param)

        # The next start takes the file as it is.
        self.start_host()
        line = self.host.wait_for_line("pending command(s) taken back", "stderr", timeout=10)
        self.assertIsNotNone(line, self.dump())
        self.assertEqual(self.host.terminate(), 0, self.dump())


class DiskFull(LedgerTest):
    def test_a_full_file_system_refuses_commands_and_service_returns_with_the_space(self):
        small = self.small_tmpfs("1m")
        self.ledger = os.path.join(small, "ledger.db")
        self.start_sim()
        self.write_config()
        self.start_host()
        control = Control(self.sock)
        before = control.ask({"request": "send", "rtu": 1, "phone": "71", "param": 1})
        self.assertTrue(before["ok"], before)

        # Fill the file system to its last bytes.
        filler = os.path.join(small, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"f" * 512) > 0:
                pass
        except OSError:
            pass
        os.close(fd)
        accepted, refused = [before["id"]], []
        for param in range(2, 400):
            r = control.ask({"request": "send", "rtu": 1 + param % 5,
                             "phone": str(71 + param % 5), "param": param,
                             "desc": "x" * 2000})
            if r["ok"]:
                accepted.append(r["id"])
            else:
                refused.append(r["error"])
                if len(refused) == 5:
                    break
        self.assertEqual(len(refused), 5, "the file system never filled")
        self.assertTrue(all("database or disk is full" in e for e in refused), refused)
        # The runner's stderr is read on a thread of its own: the line may come after the
        # answers on the socket.
        self.assertIsNotNone(self.host.wait_for_line("commands are refused", "stderr", timeout=5),
                             self.dump())
        # Each outage is told once. At the file system's last bytes a smaller write may still
        # fit: the outage then ends ("written again") and the next refused write starts another.
        told = [("refused" if "commands are refused" in l else "again")
                for l in self.host.lines("stderr")
                if "commands are refused" in l or l.endswith(": written again")]
        self.assertEqual(told[0], "refused", self.dump())
        self.assertTrue(all(a != b for a, b in zip(told, told[1:])), self.dump())

        os.unlink(filler)
        after = control.ask({"request": "send", "rtu": 2, "phone": "72", "param": 999})
        self.assertTrue(after["ok"], after)
        accepted.append(after["id"])
        self.assertIsNotNone(self.host.wait_for_line("written again", "stderr", timeout=5))
        control.close()
        rows = self.wait_all_settled(accepted, limit=60)
        self.assertEqual(sorted(rows), sorted(accepted), "nothing refused is in the file")
        self.assertEqual(self.host.terminate(), 0, self.dump())
        self.assertEqual(integrity(self.ledger), "ok")


class Refusals(LedgerTest):
    def test_a_second_runner_and_a_damaged_file_are_refused_with_the_path(self):
        self.start_sim()
        self.write_config()
        self.start_host()
        second = self.runner()
        self.runs.append(second)
        self.assertEqual(second.wait(timeout=15), 2, second.dump())
        self.assertEqual(second.count("ledger %s: in use by another qvrhost" % self.ledger,
                                      "stderr"), 1, second.dump())

        control = Control(self.sock)
        r = control.ask({"request": "send", "rtu": 1, "phone": "71", "param": 5})
        self.assertTrue(r["ok"], r)
        control.close()
        self.wait_all_settled([r["id"]])
        # The check looks at the file the running runner holds.
        check = self.runner("--check")
        self.runs.append(check)
        self.assertEqual(check.wait(timeout=15), 0, check.dump())
        self.assertEqual(check.count("ledger %s: 1 command(s)" % self.ledger, "stderr"), 1,
                         check.dump())
        self.assertEqual(self.host.terminate(), 0, self.dump())

        # Settled longer ago than keep_days (30): the next start removes it, and the id is
        # not given again.
        db = sqlite3.connect(self.ledger)
        db.execute("UPDATE command SET settled_at = settled_at - 31 * 86400 WHERE id = ?",
                   (r["id"],))
        db.commit()
        db.close()
        self.start_host()
        self.assertIsNotNone(self.host.wait_for_line(
            "ledger %s: 1 command(s) settled over 30 day(s) ago removed" % self.ledger,
            "stderr", timeout=5), self.dump())
        control = Control(self.sock)
        gone = control.ask({"request": "command", "id": r["id"]})
        again = control.ask({"request": "send", "rtu": 1, "phone": "71", "param": 6})
        control.close()
        self.assertFalse(gone["ok"], gone)
        self.assertEqual(again["id"], r["id"] + 1, again)
        self.wait_all_settled([again["id"]])
        self.assertEqual(self.host.terminate(), 0, self.dump())

        # A damaged file: the runner says where and why, and leaves it as it is.
        with open(self.ledger, "r+b") as f:
            f.seek(0)
            f.write(b"not a database at all, not at all")
        for wal in (self.ledger + "-wal", self.ledger + "-shm"):
            if os.path.exists(wal):
                os.unlink(wal)
        with open(self.ledger, "rb") as f:
            damaged = f.read()
        for args in ((), ("--check",)):
            p = self.runner(*args)
            self.runs.append(p)
            self.assertEqual(p.wait(timeout=15), 2, p.dump())
            self.assertEqual(p.count("ledger %s: cannot be read: file is not a database"
                                     % self.ledger, "stderr"), 1, p.dump())
        with open(self.ledger, "rb") as f:
            self.assertEqual(f.read(), damaged)
        self.assertEqual(self.sim.terminate(), 0)


def snapshot(directory):
    """{name: bytes} of every regular file of the directory."""
    out = {}
    for name in sorted(os.listdir(directory)):
        full = os.path.join(directory, name)
        if os.path.isfile(full) and not os.path.islink(full):
            with open(full, "rb") as f:
                out[name] = f.read()
    return out


class Damage(LedgerTest):
    def refused_alike(self, needle, code=2):
        """The start and --check both end with that status and say the same one line."""
        lines = []
        for args in (("--check",), ("--duration", "2")):
            p = self.runner(*args)
            self.runs.append(p)
            self.assertEqual(p.wait(timeout=15), code, p.dump())
            found = [l for l in p.lines("stderr") if needle in l]
            self.assertEqual(len(found), 1, p.dump())
            lines.append(found[0].split("qvrhost: ", 1)[1].replace("check failed: ", ""))
        self.assertEqual(lines[0], lines[1])
        return lines[0]

    def test_a_log_lost_after_a_kill_is_refused_and_the_files_are_left_as_they_are(self):
        self.start_sim()
        self.write_config()
        self.start_host()
        control = Control(self.sock)
        ids = [control.ask({"request": "send", "rtu": 1 + n % 5, "phone": str(71 + n % 5),
                            "param": n})["id"] for n in range(1, 21)]
        control.close()
        self.kill_host()
        wal = self.ledger + "-wal"
        self.assertTrue(os.path.exists(wal))
        # The check of a ledger its runner did not close writes nothing, its log and index
        # included.
        before = snapshot(self.tmp)
        check = self.runner("--check")
        self.runs.append(check)
        self.assertEqual(check.wait(timeout=15), 0, check.dump())
        self.assertEqual(check.count("ledger %s: 20 command(s)" % self.ledger, "stderr"), 1,
                         check.dump())
        self.assertEqual(snapshot(self.tmp), before)

        saved = os.path.join(self.tmp, "saved-log")
        os.rename(wal, saved)
        before = snapshot(self.tmp)
        said = self.refused_alike("its write-ahead log %s is missing" % wal)
        self.assertTrue(said.startswith("ledger %s: " % self.ledger), said)
        self.assertEqual(snapshot(self.tmp), before, "a refused ledger was changed")

        # The log back: the ledger is taken, and no id is given twice.
        os.rename(saved, wal)
        self.start_host()
        control = Control(self.sock)
        again = control.ask({"request": "send", "rtu": 1, "phone": "71", "param": 99})
        control.close()
        self.assertEqual(again["id"], max(ids) + 1, again)
        self.assertEqual(self.host.terminate(), 0, self.dump())

        # A second name of the file: refused under each name.
        other = os.path.join(self.tmp, "other.db")
        os.link(self.ledger, other)
        self.refused_alike("ledger %s: the file has 2 names (hard links)" % self.ledger)
        os.unlink(other)
        self.assertEqual(self.sim.terminate(), 0)

    def test_a_path_that_is_no_regular_file_is_refused_alike_and_the_check_does_not_hang(self):
        fifo = os.path.join(self.tmp, "fifo.db")
        os.mkfifo(fifo)
        directory = os.path.join(self.tmp, "dir.db")
        os.mkdir(directory)
        dangling = os.path.join(self.tmp, "dangling.db")
        os.symlink(os.path.join(self.tmp, "missing", "ledger.db"), dangling)
        for path, reason in ((fifo, "not a regular file"), (directory, "not a regular file"),
                             ("/dev/null", "not a regular file"),
                             (dangling, "a link to a file that cannot be reached")):
            self.write_config(ledger=path)
            said = self.refused_alike("ledger %s: " % path)
            self.assertIn(reason, said)
        self.assertFalse(os.path.exists("/dev/null-journal"))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "missing")))

    def test_a_start_on_a_full_disk_exits_1_and_succeeds_once_there_is_room(self):
        small = self.small_tmpfs("256k")
        self.ledger = os.path.join(small, "ledger.db")
        # The RTUs leave their first command unanswered: it is on the line when the kill comes.
        self.start_sim(":drop=1")
        self.write_config()
        filler = os.path.join(small, "filler")

        def fill():
            fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
            try:
                while os.write(fd, b"f" * 512) > 0:
                    pass
            except OSError:
                pass
            os.close(fd)

        def start_fails(needle):
            p = self.runner("--duration", "2")
            self.runs.append(p)
            self.assertEqual(p.wait(timeout=15), 1, p.dump())
            self.assertEqual(p.count(needle, "stderr"), 1, p.dump())
            self.assertEqual(p.count("(a fault of the disk: the start may succeed later)",
                                     "stderr"), 1, p.dump())

        fill()
        start_fails("ledger %s: cannot create" % self.ledger)
        self.assertFalse(os.path.exists(self.ledger), "a half-made ledger was left")
        os.unlink(filler)
        self.start_host()
        control = Control(self.sock)
        sent = control.ask({"request": "send", "rtu": 1, "phone": "71", "param": 7})
        control.close()
        self.assertIsNotNone(self.sim.wait_for_line(frame_of(1, 7), timeout=10), self.dump())
        time.sleep(0.3)
        self.kill_host()
        # Settling the interrupted command at the next start needs room too.
        fill()
        start_fails("cannot settle the interrupted commands")
        os.unlink(filler)
        self.start_host()
        self.assertIsNotNone(self.host.wait_for_line("0 pending command(s) taken back, 1 interrupted",
                                                     "stderr", timeout=5), self.dump())
        self.assertEqual(self.host.terminate(), 0, self.dump())
        self.assertEqual(read_ledger(self.ledger)[sent["id"]]["outcome"], "interrupted")
        self.assertEqual(integrity(self.ledger), "ok")


if __name__ == "__main__":
    group = sys.argv.pop(1) if len(sys.argv) > 1 else None
    suite = (unittest.defaultTestLoader.loadTestsFromTestCase(globals()[group]) if group
             else unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__]))
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
