"""qvrhost and a real MQTT broker, against qvr-rtu-sim: commands in on cmd and their answers
and outcomes out, a cmd delivered twice, the broker killed while commands flow, a broker that
asks for a password, TLS, and outcomes of an earlier run delivered after a restart. Each test
starts its own mosquitto on 127.0.0.1 on a free port, with a configuration of its own in a
temporary directory, and stops it. Each test class is its own ctest entry."""

import getpass
import json
import os
import shutil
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
MOSQUITTO = os.environ.get("MOSQUITTO", "mosquitto")

RTUS = [1, 2, 3, 4, 5]

CONFIG = """
[host]
tick_ms = 50
reply_timeout = 20
{ledger}
[mqtt]
broker = "{broker}"
client_id = "site-{tag}"
topic_prefix = "{prefix}"
status_interval = 5
{mqtt_extra}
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def frame_of(rtu, param):
    """What the line carries for a command to rtu with that param."""
    return "RX link " + hexs(link_frame(str(70 + rtu).encode(), bytes([param & 0xFF, param >> 8])))


def cmd(rtu, param, ref=None):
    c = {"rtu": rtu, "phone": str(70 + rtu), "param": param}
    if ref is not None:
        c["ref"] = ref
    return json.dumps(c)


class Broker:
    """A mosquitto of the test's own. The same port is kept across a kill and a restart."""

    def __init__(self, tmp, listener_extra="", top_extra="allow_anonymous true\n"):
        self.tmp = tmp
        self.listener_extra = listener_extra
        self.top_extra = top_extra
        self.port = None
        self.proc = None
        self.runs = []
        self.log_path = os.path.join(tmp, "mosquitto.log")

    def start(self):
        for _ in range(20):
            port = self.port or free_port()
            conf = os.path.join(self.tmp, "mosquitto.conf")
            with open(conf, "w") as f:
                f.write("per_listener_settings false\npersistence false\nuser %s\n"
                        "log_dest file %s\nlog_timestamp false\n%s\n"
                        "listener %d 127.0.0.1\n%s\n"
                        % (getpass.getuser(), self.log_path, self.top_extra, port,
                           self.listener_extra))
            proc = Process([MOSQUITTO, "-c", conf])
            if self._listening(port, proc):
                self.port, self.proc = port, proc
                self.runs.append(proc)
                return
            proc.terminate(signal.SIGKILL)
            if self.port:  # the same port is wanted: it may still be held for a moment
                time.sleep(0.5)
        raise AssertionError("mosquitto did not start:\n" + proc.dump())

    @staticmethod
    def _listening(port, proc):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if proc.proc.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def kill(self):
        self.proc.terminate(signal.SIGKILL)

    def stop(self):
        for p in self.runs:
            if p.proc.poll() is None:
                p.terminate(signal.SIGKILL)

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def tool_args(self, extra=()):
        return ["-h", "127.0.0.1", "-p", str(self.port)] + list(extra)


class Subscriber:
    """mosquitto_sub on prefix/#: every message as (topic, retained, payload)."""

    def __init__(self, broker, prefix, extra=()):
        self.broker, self.prefix, self.extra = broker, prefix, list(extra)
        self.proc = Process(["mosquitto_sub"] + broker.tool_args(self.extra) +
                            ["-q", "1", "-t", prefix + "/#", "-F", "%t %r %p"])
        # Ready once a probe of its own comes back.
        deadline = time.monotonic() + 10
        n = 0
        while time.monotonic() < deadline:
            n += 1
            publish(broker, prefix + "/probe", "p%d" % n, self.extra)
            if self.proc.wait_for_line(prefix + "/probe 0 p", timeout=0.5):
                return
        raise AssertionError("the subscriber got nothing:\n" + self.proc.dump())

    def messages(self, topic=None):
        out = []
        for line in self.proc.lines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and (topic is None or parts[0] == topic):
                out.append((parts[0], parts[1] == "1", parts[2]))
        return out

    def payloads(self, suffix):
        return [json.loads(p) for (_, _, p) in self.messages(self.prefix + "/" + suffix)]

    def wait_for(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.1)
        return predicate()

    def stop(self):
        if self.proc.proc.poll() is None:
            self.proc.terminate(signal.SIGKILL)


def publish(broker, topic, payload, extra=(), qos=1):
    r = subprocess.run(["mosquitto_pub"] + broker.tool_args(extra) +
                       ["-q", str(qos), "-t", topic, "-m", payload],
                       capture_output=True, text=True, timeout=20)
    assert r.returncode == 0, r.stderr


def publish_lines(broker, topic, lines, extra=()):
    """Many messages through one client, one per line."""
    r = subprocess.run(["mosquitto_pub"] + broker.tool_args(extra) +
                       ["-q", "1", "-t", topic, "-l"], input="\n".join(lines) + "\n",
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr


class BrokerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qvr-broker-e2e-")
        self.line = os.path.join(self.tmp, "line.tty")
        self.tag = os.path.basename(self.tmp)[-8:]
        self.prefix = "qvr/test-" + self.tag
        self.ledger = os.path.join(self.tmp, "ledger.db")
        self.broker = Broker(self.tmp)
        self.sim = None
        self.hosts = []
        self.subs = []

    def tearDown(self):
        for p in self.hosts + ([self.sim] if self.sim else []):
            if p.proc.poll() is None:
                p.terminate(signal.SIGKILL)
        for s in self.subs:
            s.stop()
        self.broker.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_sim(self, options=""):
        args = [SIM, "--link", self.line]
        for i in RTUS:
            args += ["--rtu", "%d:0x%04X:%d%s" % (i, 0x0100 + i, 70 + i, options)]
        self.sim = Process(args)
        self.assertIsNotNone(self.sim.wait_for_line("READY", timeout=10), self.sim.dump())

    def write_config(self, scheme="mqtt", mqtt_extra="", ledger=False, name="qvrhost.toml"):
        path = os.path.join(self.tmp, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(CONFIG.format(
                line=self.line, broker="%s://127.0.0.1:%d" % (scheme, self.broker.port),
                tag=self.tag, prefix=self.prefix, mqtt_extra=mqtt_extra,
                ledger='[ledger]\npath = "%s"\n' % self.ledger if ledger else ""))
        return path

    def start_host(self, config, wait_connected=True, control=None):
        args = [QVRHOST, "--config", config]
        if control:
            args += ["--control", control]
        if PLUGINS:
            args += ["--plugins", PLUGINS]
        host = Process(args)
        self.hosts.append(host)
        if wait_connected:
            self.assertIsNotNone(host.wait_for_line(": connected", "stderr", timeout=15),
                                 host.dump())
        return host

    def subscribe(self, extra=()):
        s = Subscriber(self.broker, self.prefix, extra)
        self.subs.append(s)
        return s

    def cmd_topic(self):
        return self.prefix + "/cmd"

    def dump(self):
        return ("\n".join("--- qvrhost %d ---\n%s" % (n, h.dump())
                          for n, h in enumerate(self.hosts)) +
                "\n--- broker ---\n" + "\n".join(self.broker.log()[-80:]) +
                ("\n--- simulator ---\n" + "\n".join(self.sim.lines()[-80:]) if self.sim
                 else ""))


class RefAnswered(BrokerTest):
    def test_a_cmd_is_answered_with_its_id_and_its_outcome_carries_its_ref(self):
        self.broker.start()
        self.start_sim()
        host = self.start_host(self.write_config())
        sub = self.subscribe()

        publish(self.broker, self.cmd_topic(), cmd(3, 0x1234, "order-1"))
        self.assertTrue(sub.wait_for(lambda: sub.payloads("outcome"), 20), self.dump())
        accepted = sub.payloads("accepted")
        run = host.wait_for_line(": connected (run ", "stderr").split("(run ")[1].rstrip(")")
        self.assertEqual(accepted, [{"id": 1, "run": run, "ref": "order-1", "rtu": 3,
                                     "repeated": False}])
        (outcome,) = sub.payloads("outcome")
        self.assertEqual((outcome["id"], outcome["run"], outcome["ref"], outcome["rtu"],
                          outcome["outcome"], outcome["attempts"]),
                         (1, run, "order-1", 3, "answered", 1), outcome)
        for key in ("due", "sent", "answered"):
            self.assertIsNotNone(outcome[key], outcome)
        frames = sub.payloads("rtu/3/frame")
        self.assertEqual([f["payload"] for f in frames], ["4F 4B"])
        self.assertEqual(self.sim.count(frame_of(3, 0x1234)), 1)

        # The same cmd twice (as QoS 1 may deliver it): one command, both answered with its id.
        publish(self.broker, self.cmd_topic(), cmd(4, 77, "order-2"))
        publish(self.broker, self.cmd_topic(), cmd(4, 77, "order-2"))
        self.assertTrue(sub.wait_for(lambda: len(sub.payloads("accepted")) == 3, 10),
                        self.dump())
        self.assertTrue(sub.wait_for(lambda: len(sub.payloads("outcome")) == 2, 20), self.dump())
        time.sleep(1.5)  # a second command would have been sent by now
        accepted = sub.payloads("accepted")[1:]
        self.assertEqual([(a["id"], a["repeated"]) for a in accepted], [(2, False), (2, True)])
        self.assertEqual([o["id"] for o in sub.payloads("outcome")], [1, 2])
        self.assertEqual(self.sim.count(frame_of(4, 77)), 1, self.dump())

        # Refused cmds: an outcome "rejected" with the reason, nothing on the line.
        bad = [
            ('{"rtu":9,"ref":"r-9"}', "r-9", 9, "rtu: no [[rtu]] with id 9"),
            ('{"rtu":2,"param":5,"ref":"a/b"}', "a/b", 2, "ref: may hold only"),
            # GBK bytes where UTF-8 is due: refused as such, not as "not JSON".
            (b'{"rtu":4,"ref":"u-8","desc":"\xb5\xe3"}', "u-8", 4, "not UTF-8: byte 29 "),
            ('{"rtu":2,"ref":"r-x","colour":1}', "r-x", 2, "colour: unknown key"),
            ("not json", None, None, "not JSON"),
        ]
        for payload, _, _, _ in bad:
            publish(self.broker, self.cmd_topic(), payload)
        self.assertTrue(sub.wait_for(lambda: len(sub.payloads("outcome")) == 2 + len(bad), 10),
                        self.dump())
        rejected = sub.payloads("outcome")[2:]
        for (payload, ref, rtu, reason), o in zip(bad, rejected):
            self.assertEqual((o["outcome"], o["id"], o["ref"], o["rtu"]),
                             ("rejected", None, ref, rtu), o)
            self.assertTrue(o["reason"].startswith(reason), o)
        self.assertEqual(host.count("command 3 ", "stderr"), 0, "no third command")

        # A cmd kept by the broker (retained) is taken when it comes as it is sent, and refused
        # when the broker hands it to a new connection: it is not taken again at every one.
        publish(self.broker, self.cmd_topic(), cmd(2, 6, "kept"), ["-r"])
        self.assertTrue(sub.wait_for(lambda: len(sub.payloads("outcome")) == 3 + len(bad), 20),
                        self.dump())
        self.assertEqual(sub.payloads("outcome")[-1]["ref"], "kept")
        self.assertEqual(sub.payloads("outcome")[-1]["outcome"], "answered")

        # The status is retained and online; a killed runner leaves its last will.
        status = [(r, json.loads(p)) for (t, r, p) in sub.messages(self.prefix + "/status")]
        self.assertTrue(status and status[-1][1]["online"], status)
        self.assertEqual(status[-1][1]["channels"][0]["name"], "direct")
        self.assertEqual({r["id"] for r in status[-1][1]["rtus"]}, set(RTUS))
        host.proc.kill()
        host.wait()
        self.assertTrue(sub.wait_for(lambda: json.loads(
            sub.messages(self.prefix + "/status")[-1][2]) == {"online": False}, 60), self.dump())
        late = subprocess.run(["mosquitto_sub"] + self.broker.tool_args() +
                              ["-t", self.prefix + "/status", "-C", "1", "-W", "5", "-F", "%r %p"],
                              capture_output=True, text=True, timeout=20)
        self.assertEqual(late.stdout.strip(), '1 {"online":false}', late.stderr)
        again = self.start_host(self.write_config())
        self.assertTrue(sub.wait_for(lambda: len(sub.payloads("outcome")) == 4 + len(bad), 20),
                        self.dump())
        refused = sub.payloads("outcome")[-1]
        self.assertEqual(refused["outcome"], "rejected", refused)
        self.assertTrue(refused["reason"].startswith("a retained cmd is not taken"), refused)
        self.assertEqual(again.count("submitted by broker", "stderr"), 0)
        self.assertEqual(again.terminate(), 0, self.dump())
        self.assertEqual(self.sim.terminate(), 0)


class Control:
    """One connection to the runner's control socket, request lines out, lines in."""

    def __init__(self, path, timeout=10.0):
        deadline = time.monotonic() + 10
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.settimeout(timeout)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.buf = b""

    def read_line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def ask(self, request):
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        return self.read_line()

    def close(self):
        self.sock.close()


class BrokerOutage(BrokerTest):
    def test_the_broker_killed_for_10_s_while_200_commands_flow_loses_no_outcome(self):
        self.broker.start()
        self.start_sim()
        control_path = os.path.join(self.tmp, "control.sock")
        # The ledger in memory: what is measured here is the bridge, not the disk's commits
        # (Restart has the file, and the outcomes marked delivered in it).
        host = self.start_host(self.write_config(), control=control_path)
        sub = self.subscribe()
        # Outcomes as the runner's own socket tells them, with the moment each came.
        watch = Control(control_path)
        self.assertTrue(watch.ask({"request": "watch", "events": ["outcome"]})["ok"])
        settled = {}

        def follow():
            while True:
                try:
                    e = watch.read_line()
                except (OSError, ValueError):
                    return
                if e is None:
                    return
                settled[e["id"]] = time.monotonic()
        watcher = threading.Thread(target=follow, daemon=True)
        watcher.start()

        # 100 commands through the broker; it is killed while they flow.
        sent = {}  # (rtu, param) -> ref or None
        lines = []
        for n in range(100):
            rtu, param = RTUS[n % len(RTUS)], 1000 + n
            sent[(rtu, param)] = "job-%03d" % n
            lines.append(cmd(rtu, param, "job-%03d" % n))
        publish_lines(self.broker, self.cmd_topic(), lines)
        # Killed once the runner has them all (a cmd the broker still held would go with it),
        # with their outcomes still on their way.
        self.assertTrue(sub.wait_for(lambda: host.count("submitted by broker", "stderr") >= 100,
                                     60), self.dump())
        self.broker.kill()
        sub.stop()  # the next subscriber starts with the next broker
        killed_at = time.monotonic()
        self.assertIsNotNone(host.wait_for_line("connection lost", "stderr", timeout=5),
                             self.dump())

        # 100 more through the control socket while the broker is away, ten a second: each is
        # answered at once, the bridge holds nothing up.
        control = Control(control_path)
        asked = {}  # id -> when
        for n in range(100):
            rtu, param = RTUS[n % len(RTUS)], 2000 + n
            r = control.ask({"request": "send", "rtu": rtu, "phone": str(70 + rtu),
                             "param": param})
            self.assertTrue(r["ok"], r)
            asked[r["id"]] = time.monotonic()
            sent[(rtu, param)] = None
            time.sleep(0.085)
        control.close()
        deadline = time.monotonic() + 10
        while not all(i in settled for i in asked) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(max(0.0, killed_at + 10 - time.monotonic()))
        for i, at in asked.items():
            self.assertIn(i, settled, "command %d was not answered while the broker was away\n%s"
                          % (i, self.dump()))
            self.assertLess(settled[i] - at, 3.0, "command %d waited" % i)
        self.broker.start()
        after = self.subscribe()

        def outcomes():
            return sub.payloads("outcome") + after.payloads("outcome")
        self.assertTrue(after.wait_for(lambda: len(outcomes()) >= 200, 90), self.dump())
        time.sleep(1)  # a duplicate would come now
        self.assertEqual(host.terminate(), 0, self.dump())
        watch.close()
        time.sleep(0.3)
        self.assertEqual(self.sim.terminate(), 0)

        told = {}
        for o in outcomes():
            told.setdefault(o["id"], []).append(o)
        self.assertEqual(len(told), 200, "one outcome message for each command")
        for i, messages in told.items():
            self.assertEqual(len(messages), 1, "command %d told %d times" % (i, len(messages)))
            self.assertEqual(messages[0]["outcome"], "answered", messages[0])
        self.assertEqual(sorted(o[0]["ref"] for o in told.values() if o[0]["ref"]),
                         sorted(r for r in sent.values() if r))
        for (rtu, param) in sent:
            self.assertEqual(self.sim.count(frame_of(rtu, param)), 1,
                             "param %d on the line" % param)
        self.assertEqual(after.payloads("lost"), [], "nothing was dropped")
        self.assertEqual(host.count("connection lost", "stderr"), 1, self.dump())
        self.assertEqual(host.count(": connected", "stderr"), 2, self.dump())
        self.assertEqual(host.count("cannot connect", "stderr"), 0, self.dump())


class Password(BrokerTest):
    def test_a_wrong_password_is_told_once_and_the_right_one_connects(self):
        pwfile = os.path.join(self.tmp, "broker.passwd")
        subprocess.run(["mosquitto_passwd", "-b", "-c", pwfile, "site", "right horse"],
                       check=True, capture_output=True)
        os.chmod(pwfile, 0o600)
        self.broker.top_extra = "allow_anonymous false\npassword_file %s\n" % pwfile
        self.broker.start()
        self.start_sim()
        secret = os.path.join(self.tmp, "site.password")
        with open(secret, "w") as f:
            f.write("wrong battery\n")
        config = self.write_config(mqtt_extra='username = "site"\npassword_file = "%s"\n'
                                   % secret)
        wrong = self.start_host(config, wait_connected=False)
        self.assertIsNotNone(wrong.wait_for_line("refused the connection", "stderr", timeout=15),
                             self.dump())
        time.sleep(8)
        self.assertIsNone(wrong.proc.poll(), "the runner keeps running")
        self.assertEqual(wrong.count("refused the connection", "stderr"), 1, self.dump())
        self.assertIn("not authorised", wrong.wait_for_line("refused the connection", "stderr"))
        # Back-off: 1, 2 and 4 s between attempts, not a loop.
        attempts = sum(1 for l in self.broker.log() if "not authorised" in l)
        self.assertGreaterEqual(attempts, 2, self.dump())
        self.assertLessEqual(attempts, 5, self.dump())
        self.assertEqual(wrong.terminate(), 0, self.dump())
        self.assertFalse(any("wrong battery" in l for l in wrong.lines() + wrong.lines("stderr")))

        with open(secret, "w") as f:
            f.write("right horse\n")
        right = self.start_host(config)
        sub = self.subscribe(["-u", "site", "-P", "right horse"])
        publish(self.broker, self.cmd_topic(), cmd(2, 9, "p-1"), ["-u", "site", "-P",
                                                                 "right horse"])
        self.assertTrue(sub.wait_for(lambda: sub.payloads("outcome"), 20), self.dump())
        self.assertEqual(sub.payloads("outcome")[0]["outcome"], "answered")
        self.assertEqual(right.terminate(), 0, self.dump())
        self.assertFalse(any("right horse" in l for l in right.lines() + right.lines("stderr")))
        self.assertEqual(self.sim.terminate(), 0)


class Restart(BrokerTest):
    def test_outcomes_settled_while_no_broker_was_there_are_published_after_the_next_start(self):
        self.broker.port = free_port()  # nobody listens there yet
        self.start_sim()
        control_path = os.path.join(self.tmp, "control.sock")
        config = self.write_config(ledger=True)
        first = self.start_host(config, wait_connected=False, control=control_path)
        self.assertIsNotNone(first.wait_for_line("cannot connect", "stderr", timeout=15),
                             self.dump())
        control = Control(control_path)
        ids = []
        for n in range(5):
            r = control.ask({"request": "send", "rtu": RTUS[n], "phone": str(70 + RTUS[n]),
                             "param": 300 + n})
            self.assertTrue(r["ok"], r)
            ids.append(r["id"])
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if all(control.ask({"request": "command", "id": i}).get("state") == "settled"
                   for i in ids):
                break
            time.sleep(0.2)
        control.close()
        time.sleep(3.5)  # attempts at 1, 3 and 7 s: the outage is still told once
        self.assertEqual(first.terminate(), 0, self.dump())
        self.assertEqual(first.count("cannot connect", "stderr"), 1, self.dump())
        self.assertEqual(first.count(": connected", "stderr"), 0, self.dump())

        self.broker.start()
        sub = self.subscribe()
        second = self.start_host(config, control=control_path)
        self.assertTrue(sub.wait_for(lambda: len(sub.payloads("outcome")) >= 5, 20),
                        self.dump())
        self.assertIsNotNone(second.wait_for_line(
            "5 outcome(s) of an earlier run not yet delivered", "stderr"), self.dump())
        self.assertEqual(sorted(o["id"] for o in sub.payloads("outcome")), ids)
        self.assertTrue(all(o["outcome"] == "answered" for o in sub.payloads("outcome")))
        self.assertEqual(second.terminate(), 0, self.dump())
        # The broker took each: each is marked delivered in the file.
        db = sqlite3.connect("file:%s?mode=ro" % self.ledger, uri=True, timeout=10)
        rows = dict(db.execute("SELECT id, delivered FROM command").fetchall())
        db.close()
        self.assertEqual(rows, {i: 1 for i in ids})
        # Delivered now: the next start offers them no more.
        third = self.start_host(config, control=control_path)
        time.sleep(1.5)
        self.assertEqual(third.terminate(), 0, self.dump())
        self.assertEqual(len(sub.payloads("outcome")), 5, self.dump())
        self.assertEqual(third.count("of an earlier run not yet delivered", "stderr"), 0)
        self.assertEqual(self.sim.terminate(), 0)


def make_certificates(tmp):
    """A CA, and a certificate it signs for 127.0.0.1."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, cwd=tmp)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
        "-subj", "/CN=qvr test authority")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(tmp, "san.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "san.cnf")
    return {n: os.path.join(tmp, n) for n in ("ca.crt", "server.crt", "server.key")}


class Tls(BrokerTest):
    def test_commands_and_outcomes_go_over_tls_checked_against_the_ca(self):
        certs = make_certificates(self.tmp)
        self.broker.listener_extra = "cafile %s\ncertfile %s\nkeyfile %s\n" % (
            certs["ca.crt"], certs["server.crt"], certs["server.key"])
        self.broker.start()
        self.start_sim()
        host = self.start_host(self.write_config("mqtts", 'ca_file = "ca.crt"\n'))
        tls = ["--cafile", certs["ca.crt"]]
        sub = self.subscribe(tls)
        publish(self.broker, self.cmd_topic(), cmd(5, 3, "t-1"), tls)
        self.assertTrue(sub.wait_for(lambda: sub.payloads("outcome"), 20), self.dump())
        o = sub.payloads("outcome")[0]
        self.assertEqual((o["ref"], o["outcome"]), ("t-1", "answered"), o)
        self.assertEqual(host.terminate(), 0, self.dump())

        # An authority that did not sign the broker's certificate: the check fails, and the
        # runner line names the ca_file it was checked against.
        other = os.path.join(self.tmp, "other")
        os.mkdir(other)
        make_certificates(other)
        stranger = self.start_host(self.write_config("mqtts", 'ca_file = "other/ca.crt"\n',
                                                     name="stranger.toml"), wait_connected=False)
        line = stranger.wait_for_line("cannot connect", "stderr", timeout=20)
        self.assertIsNotNone(line, self.dump())
        self.assertIn("TLS handshake failed", line)
        self.assertIn("ca_file " + os.path.join(other, "ca.crt"), line)
        self.assertEqual(stranger.terminate(), 0, self.dump())

        # A plain connection to the TLS listener is not taken for one.
        plain = self.start_host(self.write_config(name="plain.toml"), wait_connected=False)
        self.assertIsNotNone(plain.wait_for_line("cannot connect", "stderr", timeout=20),
                             self.dump())
        time.sleep(2)
        self.assertEqual(plain.count(": connected", "stderr"), 0, self.dump())
        self.assertEqual(plain.terminate(), 0, self.dump())
        self.assertEqual(self.sim.terminate(), 0)


if __name__ == "__main__":
    group = sys.argv.pop(1) if len(sys.argv) > 1 else None
    suite = (unittest.defaultTestLoader.loadTestsFromTestCase(globals()[group]) if group
             else unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__]))
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
