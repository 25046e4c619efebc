"""qvrhost and a real MQTT broker, against qvr-rtu-sim: commands in on cmd and their answers
and outcomes out, a cmd delivered twice, the broker killed while commands flow, a broker that
asks for a password, TLS, and outcomes of an earlier run delivered after a restart. Each test
starts its own mosquitto on 127.0.0.1 on a free port, with a configuration of its own in a
temporary directory, and stops it. Each test class is its own ctest entry."""

import getpass
import re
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
import urllib.request

try:
    import paho.mqtt.client as mqtt
except ImportError:  # an interpreter of its own (pyenv, a venv) beside Debian's python3-paho-mqtt
    sys.path.append("/usr/lib/python3/dist-packages")
    import paho.mqtt.client as mqtt
# Where paho came from, for the publisher of README that a test runs as a program of its own.
PAHO_PATH = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(mqtt.__file__))))

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qvr_e2e import Process, PtyPair, hexs, link_frame, two_byte_address  # noqa: E402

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

    def __init__(self, tmp, listener_extra="", top_extra="allow_anonymous true\n",
                 persistent=False):
        self.tmp = tmp
        self.persistent = persistent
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
                # As README's broker set-up: the queue of a session long enough for what a
                # test sends while the runner is away.
                persistence = ("persistence true\npersistence_location %s/\n" % self.tmp
                               if self.persistent else "persistence false\n")
                f.write("per_listener_settings false\n%smax_queued_messages 20000\n"
                        "set_tcp_nodelay true\nuser %s\n"
                        "log_dest file %s\nlog_timestamp false\n%s\n"
                        "listener %d 127.0.0.1\n%s\n"
                        % (persistence, getpass.getuser(), self.log_path, self.top_extra, port,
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

    def stop_cleanly(self):
        """SIGTERM: mosquitto writes its persistence file on the way out."""
        return self.proc.terminate(signal.SIGTERM)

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

    def wait_until(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.1)
        return predicate()

    def frames_on_line(self, rtu, param):
        """How often the simulator logged this command's frame, once its line is in: the
        simulator's output is read by a thread of its own, which on a busy machine can take
        the line later than the broker brings the command's outcome."""
        self.wait_until(lambda: self.sim.count(frame_of(rtu, param)) > 0, 5)
        return self.sim.count(frame_of(rtu, param))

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
        self.assertEqual(self.frames_on_line(3, 0x1234), 1)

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


class ConnectedMetric(BrokerTest):
    def metric(self, port):
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5) as r:
            found = re.search(r"^qvr_broker_connected (\S+)$", r.read().decode(), re.M)
        return float(found.group(1)) if found else None

    def test_the_metric_follows_the_connection_through_a_broker_kill(self):
        self.broker.start()
        self.start_sim()
        config = self.write_config()
        with open(config, "a", encoding="utf-8") as f:
            f.write('\n[http]\nlisten = "127.0.0.1:0"\n')
        host = self.start_host(config)
        line = host.wait_for_line("http: http://", "stderr", timeout=10)
        self.assertIsNotNone(line, self.dump())
        port = int(re.search(r"127\.0\.0\.1:(\d+)/", line).group(1))
        self.assertTrue(self.wait_until(lambda: self.metric(port) == 1, 5), self.dump())
        self.broker.kill()
        self.assertIsNotNone(host.wait_for_line("connection lost", "stderr", timeout=15),
                             self.dump())
        self.assertTrue(self.wait_until(lambda: self.metric(port) == 0, 5), self.dump())
        self.broker.start()
        self.assertTrue(self.wait_until(lambda: self.metric(port) == 1, 20), self.dump())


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

        def told_ids():
            return {o["id"] for o in outcomes()}
        # An outcome published before the kill may have been acknowledged by the broker and
        # not yet passed on to the subscriber: it dies with a broker that keeps nothing, and is
        # not the runner's to send again. Every outcome settled after the kill waited in the
        # outbox and must come. (The watcher's moment is later than the settling itself; a
        # second's margin covers a watcher that heard of it late.)
        after.wait_for(lambda: len(told_ids()) >= 200, 30)
        time.sleep(1)  # a duplicate would come now
        self.assertEqual(host.terminate(), 0, self.dump())
        watch.close()
        time.sleep(0.3)
        self.assertEqual(self.sim.terminate(), 0)

        told = {}
        for o in outcomes():
            told.setdefault(o["id"], []).append(o)
        self.assertEqual(len(settled), 200, "the runner settled every command")
        missing = sorted(set(settled) - set(told))
        print("outcomes lost with the killed broker: %d %s" % (len(missing), missing))
        for i in missing:
            self.assertLess(settled[i], killed_at + 1.0,
                            "command %d settled after the kill and its outcome never came" % i)
        self.assertLessEqual(len(missing), 10, "more lost than a broker's last moment holds")
        # At least once: an outcome the broker had not acknowledged when it was killed comes
        # again after the reconnect, the same in all but its moment of sending.
        for i, messages in told.items():
            said = {(m["run"], m["ref"], m["outcome"], m["attempts"], m["answered"])
                    for m in messages}
            self.assertEqual(len(said), 1, "command %d told differently: %s" % (i, said))
            self.assertEqual(messages[0]["outcome"], "answered", messages[0])
        told_refs = sorted(o[0]["ref"] for o in told.values() if o[0]["ref"])
        sent_refs = sorted(r for r in sent.values() if r)
        self.assertTrue(set(told_refs) <= set(sent_refs), told_refs)
        self.assertEqual(len(told_refs), len(set(told_refs)), "one command per ref")
        self.assertLessEqual(len(sent_refs) - len(told_refs), len(missing))
        for (rtu, param) in sent:
            self.assertEqual(self.frames_on_line(rtu, param), 1, "param %d on the line" % param)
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


class Sender:
    """A publisher of cmds at QoS 1 on a connection of its own, which knows the ones the broker
    acknowledged to it. It reconnects on its own and sends again what was not acknowledged."""

    def __init__(self, broker, topic):
        self.topic = topic
        self.sent = []  # (ref, message info)
        self.lock = threading.Lock()
        self.acked = set()  # message ids
        self.client = mqtt.Client(client_id="sender-" + os.path.basename(broker.tmp)[-8:])
        self.client.reconnect_delay_set(1, 1)
        self.client.max_queued_messages_set(0)
        self.client.max_inflight_messages_set(100)
        self.client.on_publish = self._acknowledged
        self.client.connect("127.0.0.1", broker.port)
        self.client.loop_start()

    def _acknowledged(self, client, userdata, mid):
        with self.lock:
            self.acked.add(mid)

    def send(self, ref, payload):
        # Taken also while the broker is away: it goes on the next connection.
        self.sent.append((ref, self.client.publish(self.topic, payload, qos=1).mid))

    def acknowledged(self):
        with self.lock:
            return [ref for ref, mid in self.sent if mid in self.acked]

    def wait_acknowledged(self, timeout):
        deadline = time.monotonic() + timeout
        while len(self.acknowledged()) < len(self.sent) and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.acknowledged()

    def stop(self):
        self.client.disconnect()
        self.client.loop_stop()


class Watcher:
    """Every message under prefix/ on a session the broker keeps (clean session off, QoS 1), so
    that a broker restarted with its persistence hands on what came meanwhile."""

    def __init__(self, broker, prefix):
        self.prefix = prefix
        self.lock = threading.Lock()
        self.got = []
        self.ready = threading.Event()
        self.client = mqtt.Client(client_id="watcher-" + os.path.basename(broker.tmp)[-8:],
                                  clean_session=False)
        self.client.reconnect_delay_set(1, 1)
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(prefix + "/#", qos=1)
        self.client.on_subscribe = lambda c, u, mid, granted: self.ready.set()
        self.client.on_message = self._message
        self.client.connect("127.0.0.1", broker.port)
        self.client.loop_start()
        assert self.ready.wait(10), "the watcher did not subscribe"

    def _message(self, client, userdata, message):
        with self.lock:
            self.got.append((message.topic, message.payload.decode("utf-8", "replace")))

    def payloads(self, suffix):
        with self.lock:
            return [json.loads(p) for (t, p) in self.got if t == self.prefix + "/" + suffix]

    def stop(self):
        self.client.disconnect()
        self.client.loop_stop()


def commands(count, first_param, tag):
    """count cmds, each with a ref of its own: [(ref, rtu, param, payload)]."""
    out = []
    for n in range(count):
        rtu, param = RTUS[n % len(RTUS)], first_param + n
        ref = "%s-%04d" % (tag, n)
        out.append((ref, rtu, param, cmd(rtu, param, ref)))
    return out


def readme_publisher():
    """The re-sending publisher of README, as README gives it."""
    readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    for block in text.split("```python\n")[1:]:
        code = block.split("```", 1)[0]
        if "resend.py HOST PORT PREFIX WAIT" in code:
            return code
    raise AssertionError("README gives no re-sending publisher")


class CommandFlow(BrokerTest):
    """Cmds with refs that flow while the runner or the broker goes away, and what came of each:
    the broker's acknowledgement to the sender against the ledger, the outcomes and the line."""

    def setUp(self):
        super().setUp()
        self.senders = []
        self.watchers = []

    def tearDown(self):
        for c in self.senders + self.watchers:
            c.stop()
        super().tearDown()

    def sender(self):
        s = Sender(self.broker, self.cmd_topic())
        self.senders.append(s)
        return s

    def watcher(self):
        w = Watcher(self.broker, self.prefix)
        self.watchers.append(w)
        return w

    def send_paced(self, sender, cmds, gap):
        def run():
            for ref, _, _, payload in cmds:
                sender.send(ref, payload)
                time.sleep(gap)
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t

    def ledger_refs(self):
        """ref -> the ids the ledger file holds for it."""
        db = sqlite3.connect("file:%s?mode=ro" % self.ledger, uri=True, timeout=10)
        rows = db.execute("SELECT ref, id FROM command WHERE ref <> ''").fetchall()
        db.close()
        out = {}
        for ref, i in rows:
            out.setdefault(ref, []).append(i)
        return out

    def told(self, watcher):
        """ref -> the outcome messages for it."""
        out = {}
        for o in watcher.payloads("outcome"):
            out.setdefault(o["ref"], []).append(o)
        return out

    def check_told_once_each(self, cmds, told, missing_allowed=0):
        """Each cmd one command: its outcome messages (at least once) all name the same id and
        say the same; none is on the line twice, an answered one once. Returns the refs without
        any outcome, at most missing_allowed of them."""
        missing = [ref for ref, _, _, _ in cmds if ref not in told]
        self.assertLessEqual(len(missing), missing_allowed, "no outcome for %s\n%s"
                             % (missing[:10], self.dump()))
        for ref, rtu, param, _ in cmds:
            on_line = self.sim.count(frame_of(rtu, param))
            self.assertLessEqual(on_line, 1, "%s written to the line %d times" % (ref, on_line))
            if ref not in told:
                continue
            # The ids go on in the ledger file: an outcome an earlier run published and the next
            # one publishes again (it was not yet marked delivered) has its id, and the run
            # that publishes it.
            said = {(o["id"], o["outcome"]) for o in told[ref]}
            self.assertEqual(len(said), 1, "%s told differently: %s" % (ref, said))
            if told[ref][0]["outcome"] == "answered":
                self.assertEqual(on_line, 1, ref)
        return missing


class RunnerAway(CommandFlow):
    """200 cmds while the runner is stopped or killed and started again after a pause: the
    broker queues them for the runner's session."""

    def runner_away(self, how):
        self.broker.start()
        self.start_sim()
        config = self.write_config(ledger=True)
        host = self.start_host(config)
        watcher = self.watcher()
        sender = self.sender()
        cmds = commands(200, 3000, how)
        flow = self.send_paced(sender, cmds, 0.01)
        self.assertTrue(self.wait_until(lambda: host.count("submitted by broker", "stderr")
                                            >= 50, 20), self.dump())
        host.terminate(signal.SIGTERM if how == "stopped" else signal.SIGKILL)
        time.sleep(3)  # the rest of the cmds come meanwhile, and wait at the broker
        flow.join()
        self.assertEqual(len(sender.wait_acknowledged(10)), len(cmds), "the broker took all")
        again = self.start_host(config)

        def settled():
            return sum(1 for ref, _, _, _ in cmds if ref in self.told(watcher)) >= len(cmds) - 1
        self.assertTrue(self.wait_until(settled, 40), self.dump())
        time.sleep(2)  # the last one, and any copy, would come now
        self.assertEqual(again.terminate(), 0, self.dump())
        self.assertEqual(self.sim.terminate(), 0)
        told = self.told(watcher)
        stopping = sum(1 for o in told.values() if o[0]["outcome"] == "rejected")
        missing = self.check_told_once_each(cmds, told, 0 if how == "stopped" else 1)
        recorded = self.ledger_refs()
        for ref, ids in recorded.items():
            self.assertEqual(len(ids), 1, "%s is %d commands" % (ref, len(ids)))
        print("\nrunner %s: %d cmds acknowledged to the sender, %d taken after the restart, "
              "%d refused as the runner stopped, %d without any outcome"
              % (how, len(cmds), again.count("submitted by broker", "stderr"), stopping,
                 len(missing)), file=sys.stderr)
        # A command on its way to the line when the runner went is interrupted at the start.
        for line in again.lines("stderr"):
            if "at start:" in line and "interrupted" in line:
                self.assertIn("(it was written to the line, or about to be, before the runner "
                              "stopped; it is not sent again)", line)
        for o in told.values():
            if o[0]["outcome"] == "rejected":
                self.assertTrue(o[0]["reason"].startswith("the runner is stopping"), o[0])
        return host, again


class RunnerStopped(RunnerAway):
    def test_cmds_sent_while_the_runner_is_stopped_are_taken_after_its_start(self):
        first, _ = self.runner_away("stopped")
        late = subprocess.run(["mosquitto_sub"] + self.broker.tool_args() +
                              ["-t", self.prefix + "/status", "-C", "1", "-W", "5", "-F", "%r %p"],
                              capture_output=True, text=True, timeout=20)
        self.assertEqual(late.stdout.strip(), '1 {"online":false}', late.stderr)


class RunnerKilled(RunnerAway):
    def test_cmds_sent_while_the_runner_is_killed_are_taken_after_its_start(self):
        self.runner_away("killed")


class BrokerRestart(CommandFlow):
    def test_the_broker_restarted_with_persistence_while_cmds_flow_loses_none(self):
        self.broker.persistent = True
        self.broker.start()
        self.start_sim()
        host = self.start_host(self.write_config())

        # The broker ends the runner's connection (another client takes its id): the runner
        # is back at once, without waiting its back-off.
        time.sleep(1.2)  # a steady connection: one that ends within a second waits its back-off
        thief = mqtt.Client(client_id="site-" + self.tag, clean_session=False)
        taken_at = time.monotonic()
        thief.connect("127.0.0.1", self.broker.port)
        thief.loop(0.2)  # no loop of its own: it does not come back for the id
        thief.disconnect()
        self.assertTrue(self.wait_until(lambda: host.count(": connected", "stderr") >= 2, 5),
                        self.dump())
        self.assertEqual(host.count("connection lost (the broker closed the connection)",
                                    "stderr"), 1, self.dump())
        self.assertLess(time.monotonic() - taken_at, 0.8, "the first retry waited")

        watcher = self.watcher()
        sender = self.sender()
        cmds = commands(400, 5000, "flow")
        flow = self.send_paced(sender, cmds, 0.008)
        self.assertTrue(self.wait_until(lambda: host.count("submitted by broker", "stderr")
                                            >= 100, 20), self.dump())
        self.assertEqual(self.broker.stop_cleanly(), 0)
        time.sleep(2)
        self.broker.start()
        flow.join()
        self.assertEqual(len(sender.wait_acknowledged(20)), len(cmds), "the broker took all")

        def settled():
            return all(ref in self.told(watcher) for ref, _, _, _ in cmds)
        self.assertTrue(self.wait_until(settled, 45), self.dump())
        time.sleep(1.5)
        self.assertEqual(host.terminate(), 0, self.dump())
        self.assertEqual(self.sim.terminate(), 0)
        told = self.told(watcher)
        self.check_told_once_each(cmds, told)
        self.assertTrue(all(o[0]["outcome"] == "answered" for o in told.values()))
        copies = sum(len(o) - 1 for o in told.values())
        print("\nbroker restarted: %d cmds, %d outcome(s) told twice (at least once)"
              % (len(cmds), copies), file=sys.stderr)


class Kills(CommandFlow):
    """20 SIGKILLs of the runner while cmds flow, each followed by a start at once."""

    kills = 20

    def kill_repeatedly(self, config, first):
        host = first
        for n in range(self.kills):
            time.sleep(0.15 + 0.05 * (n % 5))
            host.terminate(signal.SIGKILL)
            host = self.start_host(config)
        return host

    def assert_once_each(self, recorded, sent):
        """Every ref recorded is one command, and no cmd's frame went out twice."""
        for ref, ids in recorded.items():
            self.assertEqual(len(ids), 1, "%s is %d commands" % (ref, len(ids)))
        for ref, rtu, param, _ in sent:
            self.assertLessEqual(self.sim.count(frame_of(rtu, param)), 1, ref)
        self.assertEqual(self.sim.terminate(), 0)


class RunnerKills(Kills):
    def test_the_cmds_acknowledged_but_never_recorded_are_counted(self):
        self.broker.start()
        self.start_sim()
        config = self.write_config(ledger=True)
        host = self.start_host(config)
        sender = self.sender()
        cmds = commands(3000, 10000, "kill")
        stop = threading.Event()
        sent = []

        def run():
            for c in cmds:
                if stop.is_set():
                    return
                sender.send(c[0], c[3])
                sent.append(c)
                time.sleep(0.004)
        flow = threading.Thread(target=run, daemon=True)
        flow.start()
        last = self.kill_repeatedly(config, host)
        stop.set()
        flow.join()
        acknowledged = set(sender.wait_acknowledged(20))
        self.assertEqual(len(acknowledged), len(sent))
        # The broker hands the session's cmds over in order: once this one is accepted, every
        # cmd before it has come to the runner.
        watcher = self.watcher()
        sender.send("end", cmd(1, 9999, "end"))
        self.assertTrue(self.wait_until(
            lambda: any(a["ref"] == "end" for a in watcher.payloads("accepted")), 30),
            self.dump())
        self.assertEqual(last.terminate(), 0, self.dump())
        recorded = self.ledger_refs()
        unrecorded = sorted(acknowledged - set(recorded))
        print("\n%d runner SIGKILLs during bursts: %d cmds acknowledged to the sender, %d of "
              "them never recorded: %s" % (self.kills, len(acknowledged), len(unrecorded),
                                           unrecorded), file=sys.stderr)
        self.assertLessEqual(len(unrecorded), self.kills, "more than one per kill")
        self.assert_once_each(recorded, sent)


class ResendingPublisher(Kills):
    def test_the_publisher_of_readme_loses_nothing_through_20_kills(self):
        self.broker.start()
        self.start_sim()
        config = self.write_config(ledger=True)
        host = self.start_host(config)
        script = os.path.join(self.tmp, "resend.py")
        with open(script, "w") as f:
            f.write(readme_publisher())
        env = dict(os.environ, PYTHONPATH=PAHO_PATH)
        publisher = subprocess.Popen([sys.executable, script, "127.0.0.1", str(self.broker.port),
                                      self.prefix, "3"], stdin=subprocess.PIPE, text=True,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        cmds = commands(3000, 20000, "again")
        stop = threading.Event()
        sent = []

        def feed():
            for c in cmds:
                if stop.is_set():
                    break
                publisher.stdin.write(c[3] + "\n")
                publisher.stdin.flush()
                sent.append(c)
                time.sleep(0.004)
            publisher.stdin.close()
        flow = threading.Thread(target=feed, daemon=True)
        flow.start()
        last = self.kill_repeatedly(config, host)
        stop.set()
        flow.join()
        try:
            publisher.wait(timeout=40)
        except subprocess.TimeoutExpired:
            publisher.kill()
            publisher.wait()
            self.fail("the publisher still waits for an accepted\n" + publisher.stdout.read() +
                      self.dump())
        self.assertEqual(publisher.returncode, 0, publisher.stdout.read())
        self.assertEqual(last.terminate(), 0, self.dump())
        recorded = self.ledger_refs()
        lost = [c[0] for c in sent if c[0] not in recorded]
        print("\n%d runner SIGKILLs with the re-sending publisher: %d cmds, %d lost"
              % (self.kills, len(sent), len(lost)), file=sys.stderr)
        self.assertEqual(lost, [])
        self.assert_once_each(recorded, sent)


class OutboxFull(BrokerTest):
    def test_what_a_full_outbox_dropped_is_told_once_with_its_count(self):
        self.broker.port = free_port()  # nobody listens there yet
        line = PtyPair(self.line)  # the line is the test's: RTU 1 speaks unasked, fast
        self.addCleanup(line.unplug)
        host = self.start_host(self.write_config(), wait_connected=False)
        self.assertIsNotNone(host.wait_for_line("cannot connect", "stderr", timeout=15),
                             self.dump())
        stop = threading.Event()

        def drain():  # the runner acknowledges each frame on the line
            while not stop.is_set():
                try:
                    os.read(line.master, 65536)
                except BlockingIOError:
                    time.sleep(0.005)
                except OSError:
                    return
        drainer = threading.Thread(target=drain, daemon=True)
        drainer.start()
        self.addCleanup(stop.set)
        frames = 10500
        frame = link_frame(two_byte_address(0x0101), b"\xAA\x55")
        for at in range(0, frames, 100):
            line.write(frame * 100)
            time.sleep(0.03)
        self.assertTrue(self.wait_until(
            lambda: host.count("RTU 1: AA 55", "stdout") + host.count("RTU 1: AA 55", "stderr")
            >= frames, 40), self.dump())

        self.broker.start()
        sub = self.subscribe()
        told = host.wait_for_line("message(s) dropped", "stderr", timeout=20)
        self.assertIsNotNone(told, self.dump())
        self.assertTrue(sub.wait_for(lambda: sub.payloads("lost"), 10), self.dump())
        (lost,) = sub.payloads("lost")
        self.assertGreaterEqual(lost["count"], frames - 10000)
        self.assertIn(": %d message(s) dropped (the outbox holds 10000" % lost["count"], told)
        time.sleep(1)
        self.assertEqual(host.count("message(s) dropped", "stderr"), 1, "once per outage")
        self.assertEqual(host.terminate(), 0, self.dump())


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
