"""SIGHUP rereads the configuration of a running qvrhost, against qvr-rtu-sim on real
pseudo-terminals: an added RTU takes commands, a removed channel's commands settle once each
(in the ledger file too), a bad file changes nothing, and a channel that did not change sees no
gap in a closed loop of commands, and the HTTP endpoint shows the channels a reload left. Each
test class is its own ctest entry."""

import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qvr_e2e import Process, PtyPair, hexs, link_frame, parse_metrics  # noqa: E402

QVRHOST = os.environ.get("QVRHOST", "qvrhost")
QVRCTL = os.environ.get("QVRCTL", "qvrctl")
SIM = os.environ.get("QVR_RTU_SIM", "qvr-rtu-sim")
PLUGINS = os.environ.get("QVR_PLUGINS", "")

HEAD = """
[host]
tick_ms = 50
reply_timeout = {reply_timeout}
{ledger}
"""

CHANNEL = """
[[port]]
number = {port}
device = "{device}"

[[channel]]
name = "{name}"
port = {port}
param = "{param}"
"""

RTU = """
[[rtu]]
id = {id}
address = 0x{address:04X}
callset = "GPRS_SERIAL(COM{port})"
"""

AWAKE = "SLEEP:30,ACTIVE:0,CMD:3"


def channel(name, port, device, param=AWAKE):
    return CHANNEL.format(name=name, port=port, device=device, param=param)


def rtu(rtu_id, port):
    return RTU.format(id=rtu_id, address=0x0100 + rtu_id, port=port)


def sim_rtu(rtu_id):
    return "%d:0x%04X:%d" % (rtu_id, 0x0100 + rtu_id, 70 + rtu_id)


def read_ledger(path):
    """{id: (state, outcome)} of the ledger file, read-only."""
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=10)
    try:
        return {r[0]: (r[1], r[2]) for r in db.execute("SELECT id, state, outcome FROM command")}
    finally:
        db.close()


class ReloadTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qvr-reload-e2e-")
        self.sock = os.path.join(self.tmp, "control.sock")
        self.config = os.path.join(self.tmp, "qvrhost.toml")
        self.sims = []
        self.ptys = []
        self.host = None

    def tearDown(self):
        for p in [self.host] + self.sims:
            if p is not None and p.proc.poll() is None:
                p.terminate(signal.SIGKILL)
        for p in self.ptys:
            p.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_sim(self, name, rtus):
        link = os.path.join(self.tmp, name + ".tty")
        args = [SIM, "--link", link]
        for r in rtus:
            args += ["--rtu", sim_rtu(r)]
        sim = Process(args)
        self.assertIsNotNone(sim.wait_for_line("READY", timeout=10), sim.dump())
        self.sims.append(sim)
        return link

    def write_config(self, text):
        # Written whole and renamed, as an editor or a package manager leaves it.
        with open(self.config + ".new", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(self.config + ".new", self.config)

    def start_host(self, text):
        self.write_config(text)
        args = [QVRHOST, "--config", self.config, "--control", self.sock]
        if PLUGINS:
            args += ["--plugins", PLUGINS]
        self.host = Process(args)
        self.assertIsNotNone(self.host.wait_for_line("control socket " + self.sock, "stderr",
                                                     timeout=10), self.host.dump())

    def reload(self, text, expect):
        """Writes the new file, sends SIGHUP and returns the one line that tells the outcome,
        which must contain expect."""
        before = len(self.host.lines("stderr"))
        self.write_config(text)
        self.host.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            told = [l for l in self.host.lines("stderr")[before:]
                    if "SIGHUP: configuration" in l]
            if told:
                self.assertEqual(len(told), 1, self.host.dump())
                self.assertIn(expect, told[0], self.host.dump())
                return told[0]
            time.sleep(0.05)
        self.fail("no reload line\n" + self.host.dump())

    def qvrctl(self, *args, timeout=60):
        return subprocess.run([QVRCTL, "--socket", self.sock] + list(args), capture_output=True,
                              text=True, timeout=timeout)

    def send_wait(self, rtu_id, param, timeout=20):
        return self.qvrctl("send", "--rtu", str(rtu_id), "--phone", str(70 + rtu_id),
                           "--param", str(param), "--wait", "--timeout", str(timeout))

    def assert_answered(self, rtu_id, param):
        r = self.send_wait(rtu_id, param)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.host.dump())
        self.assertIn("answered, 1 attempt(s)", r.stdout, r.stdout)

    def assert_unknown_rtu(self, rtu_id):
        r = self.qvrctl("send", "--rtu", str(rtu_id), "--phone", "1", "--param", "1")
        self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("rtu: no [[rtu]] with id %d" % rtu_id, r.stderr, r.stdout + r.stderr)

    def stop(self):
        self.assertEqual(self.host.terminate(), 0, self.host.dump())
        for sim in self.sims:
            self.assertEqual(sim.terminate(), 0, sim.dump())


class AddRtu(ReloadTest):
    def test_an_added_rtu_and_channel_answer_and_status_shows_them(self):
        a = self.start_sim("a", [7, 9])
        b = self.start_sim("b", [8])
        # Command 1 waits for its time while channel a restarts: it goes on in the new one.
        first = (HEAD.format(reply_timeout=10, ledger="") + channel("a", 1, a) + rtu(7, 1) +
                 "\n[[command]]\nrtu = 7\nphone = \"77\"\nparam = 42\nafter = 5\n")
        self.start_host(first)
        self.assert_answered(7, 1)
        self.assert_unknown_rtu(9)
        self.assert_unknown_rtu(8)

        second = first + rtu(9, 1) + channel("b", 2, b) + rtu(8, 2)
        line = self.reload(second, "reloaded: added channel b; RTU 8, 9; port 2; restarted "
                                   "channel a; commands of stopped channels: 1 moved on, 0 "
                                   "cancelled, 0 interrupted")
        self.assertNotIn("next start", line)
        self.assert_answered(9, 2)
        self.assert_answered(8, 3)
        self.assert_answered(7, 4)
        r = self.qvrctl("status", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        status = json.loads(r.stdout)
        self.assertEqual([c["name"] for c in status["channels"]], ["a", "b"])
        self.assertEqual(sorted((v["id"], v["channel"]) for v in status["rtus"]),
                         [(7, "a"), (8, "b"), (9, "a")])
        # [[command]] tables are not entered again, and a change of [control] waits for the
        # next start.
        third = second.replace("[host]", "[control]\nidle_timeout = 5\n\n[host]") + (
            "\n[[command]]\nrtu = 7\nphone = \"77\"\nparam = 99\n")
        line = self.reload(third, "reloaded: no change; [control] changed: kept as running until "
                                  "the next start")
        # The command that waited for its time entered the restarted channel when it came.
        deadline = time.monotonic() + 15
        standing = None
        while time.monotonic() < deadline:
            r = self.qvrctl("command", "1", "--json")
            self.assertEqual(r.returncode, 0, r.stderr)
            standing = json.loads(r.stdout)
            if standing["state"] != "waiting":
                break
            time.sleep(0.2)
        self.assertIn(standing["state"], ("pending", "sent", "settled"), standing)
        self.assertEqual((standing["channel"], standing["source"]), ("a", "configuration"))
        self.assertNotEqual(standing.get("outcome"), "cancelled", standing)
        self.assertEqual(self.host.count("submitted", "stderr"), 4, self.host.dump())
        self.assertEqual(self.sims[0].count("RX link " + hexs(link_frame(b"77", b"\x63\x00"))), 0)
        self.stop()


class RemoveChannel(ReloadTest):
    def test_a_removed_channels_commands_settle_once_each_in_the_ledger_file_too(self):
        a = self.start_sim("a", [7])
        # Channel b's line is held by the test: its frames go out and no RTU answers. Channel
        # c's device is not there: its commands wait, unsent.
        b = PtyPair(os.path.join(self.tmp, "b.tty"))
        self.ptys.append(b)
        ledger = os.path.join(self.tmp, "ledger.db")
        head = HEAD.format(reply_timeout=60, ledger='[ledger]\npath = "%s"\n' % ledger)
        first = (head + channel("a", 1, a) + rtu(7, 1) + channel("b", 2, b.link) + rtu(8, 2) +
                 channel("c", 3, os.path.join(self.tmp, "absent.tty")) + rtu(6, 3) +
                 "\n[[command]]\nrtu = 8\nphone = \"78\"\nparam = 5\nafter = 600\n")
        self.start_host(first)
        sent, waiting = [], []
        for rtu_id, phone, ids in ((8, "78", sent), (6, "76", waiting)):
            for param in (1, 2, 3)[:3 if rtu_id == 8 else 2]:
                r = self.qvrctl("send", "--rtu", str(rtu_id), "--phone", phone, "--param",
                                str(param))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                ids.append(int(r.stdout.split()[0]))
        seen = b""
        deadline = time.monotonic() + 10
        last = link_frame(b"78", b"\x03\x00")
        while last not in seen and time.monotonic() < deadline:
            seen += b.read_exactly(1, 0.5)
        self.assertIn(last, seen, self.host.dump())
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and any(read_ledger(ledger)[i][0] != "sent"
                                                  for i in sent):
            time.sleep(0.05)
        stored = read_ledger(ledger)
        self.assertEqual([stored[i][0] for i in sent + waiting],
                         ["sent"] * 3 + ["pending"] * 2, stored)

        self.reload(head + channel("a", 1, a) + rtu(7, 1),
                    "reloaded: removed channel b, c; RTU 6, 8; port 2, 3; commands of stopped "
                    "channels: 0 moved on, 3 cancelled, 3 interrupted")
        stored = read_ledger(ledger)
        scheduled = [i for i in stored if i not in sent + waiting]
        self.assertEqual(len(scheduled), 1, stored)
        for i in sent:
            self.assertEqual(stored[i], ("settled", "interrupted"))
        for i in waiting + scheduled:
            self.assertEqual(stored[i], ("settled", "cancelled"))
        for i in sent + waiting + scheduled:
            told = [l for l in self.host.lines("stderr") if re.search(
                r"command %d \(RTU \d, channel [bc]\): (cancelled|interrupted)" % i, l)]
            self.assertEqual(len(told), 1, self.host.dump())
        self.assertEqual(self.host.count("(removed from the configuration)", "stderr"), 3)
        self.assert_unknown_rtu(8)
        self.assert_unknown_rtu(6)
        self.assert_answered(7, 9)
        r = self.qvrctl("status", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        status = json.loads(r.stdout)
        self.assertEqual([c["name"] for c in status["channels"]], ["a"])
        self.assertEqual([v["id"] for v in status["rtus"]], [7])
        self.assertEqual(status["pending"], [])
        self.stop()
        # Settled once: the stop leaves them as they were.
        after = read_ledger(ledger)
        for i in sent + waiting + scheduled:
            self.assertEqual(after[i], stored[i])


BROKEN = [
    ("an unknown key", lambda text: text.replace('param = "%s"' % AWAKE,
                                                 'param = "%s"\nfromat = "8N1"' % AWAKE, 1),
     re.compile(r"qvrhost\.toml:15: channel\.fromat: unknown key")),
    ("a TOML error", lambda text: text + "\n[[channel]\n", re.compile(r"qvrhost\.toml:\d+")),
    # Known only to the loaded plug-ins and protocols, as at the start.
    ("an unknown protocol", lambda text: text.replace(
        'name = "a"', 'name = "a"\nprotocols = ["NO_SUCH"]', 1),
     re.compile(r"qvrhost\.toml:13: channel\.protocols: unknown protocol \"NO_SUCH\"")),
]


class BadConfig(ReloadTest):
    def test_a_bad_file_changes_nothing_and_says_why(self):
        a = self.start_sim("a", [7, 9])
        first = HEAD.format(reply_timeout=10, ledger="") + channel("a", 1, a) + rtu(7, 1)
        self.start_host(first)
        self.assert_answered(7, 1)
        param = 2
        for what, breaks, why in BROKEN:
            with self.subTest(what):
                # Broken and with an RTU more: none of it is taken.
                line = self.reload(breaks(first + rtu(9, 1)),
                                   "SIGHUP: configuration not reloaded, the running one stays: ")
                self.assertRegex(line, why)
                self.assert_answered(7, param)
                self.assert_unknown_rtu(9)
                param += 1
        self.assertEqual(self.host.count("stopped", "stderr"), 0)
        # Once mended, it is taken.
        self.reload(first + rtu(9, 1), "reloaded: added RTU 9")
        self.assert_answered(9, param)
        self.stop()


class NoGap(ReloadTest):
    def test_an_unchanged_channel_sees_no_failure_or_pause_while_others_come_and_go(self):
        a = self.start_sim("a", [7])
        b = self.start_sim("b", [8])
        base = HEAD.format(reply_timeout=10, ledger="") + channel("a", 1, a) + rtu(7, 1)
        with_b = base + channel("b", 2, b) + rtu(8, 2)
        self.start_host(with_b)
        self.assert_answered(7, 1)

        results = []  # (seconds, return code, output) of each command on channel a
        stop = threading.Event()

        def loop():
            param = 100
            while not stop.is_set():
                started = time.monotonic()
                r = self.send_wait(7, param, timeout=10)
                results.append((time.monotonic() - started, r.returncode, r.stdout + r.stderr))
                param += 1

        worker = threading.Thread(target=loop)
        worker.start()
        try:
            time.sleep(1.0)
            quiet = list(results)
            changed_b = with_b.replace('name = "b"\nport = 2\nparam = "%s"' % AWAKE,
                                       'name = "b"\nport = 2\nparam = "SLEEP:30,ACTIVE:0,CMD:2"')
            for text, expect in ((base, "removed channel b"), (with_b, "added channel b"),
                                 (changed_b, "restarted channel b"), (with_b, "restarted channel b")):
                self.reload(text, expect)
                time.sleep(0.5)
            # SIGHUPs that come while a reload stops a channel ask for one reading more, not
            # one each.
            before = self.host.count("SIGHUP: configuration", "stderr")
            self.write_config(changed_b)
            for _ in range(5):
                self.host.proc.send_signal(signal.SIGHUP)
            time.sleep(1.5)
            burst = [l for l in self.host.lines("stderr") if "SIGHUP: configuration" in l][before:]
            self.assertIn(len(burst), (1, 2), self.host.dump())
            self.assertIn("restarted channel b", burst[0])
            self.assertTrue(all("no change" in l for l in burst[1:]), burst)
        finally:
            stop.set()
            worker.join(timeout=30)
        self.assertGreater(len(results), len(quiet) + 5, results)
        failed = [r for r in results if r[1] != 0 or "answered, 1 attempt(s)" not in r[2]]
        self.assertEqual(failed, [], self.host.dump())
        # A round trip stays within its usual time: no wait for a stopping channel, no pause.
        usual = sorted(r[0] for r in quiet)[len(quiet) // 2] if quiet else 0.5
        slowest = max(r[0] for r in results)
        self.assertLess(slowest, max(2.0, 4 * usual), results)
        self.assert_answered(8, 2)
        self.stop()


class SiteAfterReload(ReloadTest):
    def metrics(self, port):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5) as r:
                return parse_metrics(r.read().decode("utf-8"))
        except urllib.error.URLError as e:
            self.fail("GET /metrics: %s\n%s" % (e, self.host.dump()))

    def healthz(self, port):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/healthz" % port, timeout=5) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code

    def test_the_endpoint_shows_the_channels_a_reload_left(self):
        a = self.start_sim("a", [7])
        b = self.start_sim("b", [8])
        c = self.start_sim("c", [9])
        head = HEAD.format(reply_timeout=10, ledger="") + '[http]\nlisten = "127.0.0.1:0"\n'
        self.start_host(head + channel("a", 1, a) + rtu(7, 1) + channel("b", 2, b) + rtu(8, 2))
        told = self.host.wait_for_line("http: http://", "stderr", timeout=10)
        self.assertIsNotNone(told, self.host.dump())
        port = int(re.search(r"127\.0\.0\.1:(\d+)/", told).group(1))
        up = 'qvr_channel_thread_up{channel="%s"}'
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.metrics(port).get(up % "b") != 1:
            time.sleep(0.2)
        self.assertEqual(self.metrics(port).get(up % "a"), 1, self.host.dump())

        self.reload(head + channel("b", 2, b) + rtu(8, 2) + channel("c", 3, c) + rtu(9, 3),
                    "reloaded: added channel c; RTU 9; port 3; removed channel a; RTU 7; port 1")
        # The snapshot is taken once a second: within a few the new set is there, whole.
        deadline = time.monotonic() + 10
        m = {}
        while time.monotonic() < deadline:
            m = self.metrics(port)
            if m.get(up % "c") == 1:
                break
            time.sleep(0.2)
        self.assertEqual(m.get(up % "c"), 1, "%s\n%s" % (m, self.host.dump()))
        self.assertEqual(m.get(up % "b"), 1, m)
        self.assertEqual([k for k in m if 'channel="a"' in k], [], m)
        # The stopped channel's thread does not count against the runner's health.
        self.assertEqual(self.healthz(port), 200, self.host.dump())
        self.assert_answered(9, 1)
        self.assert_answered(8, 2)
        self.stop()


if __name__ == "__main__":
    unittest.main()
