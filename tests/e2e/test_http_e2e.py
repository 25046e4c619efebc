"""qvrhost's HTTP endpoint against qvr-rtu-sim: /metrics after real traffic (checked by
promtool), /healthz when the ledger cannot write, and hostile clients that must not hold up
the runner. Each test class is its own ctest entry, with its own temporary directory."""

import base64
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qvr_e2e import Process, parse_metrics  # noqa: E402

QVRHOST = os.environ.get("QVRHOST", "qvrhost")
QVRCTL = os.environ.get("QVRCTL", "qvrctl")
SIM = os.environ.get("QVR_RTU_SIM", "qvr-rtu-sim")
PLUGINS = os.environ.get("QVR_PLUGINS", "")

CONFIG = """
[host]
tick_ms = 50
reply_timeout = 2

[control]
socket = "{sock}"

[http]
listen = "127.0.0.1:0"
{http}

[ledger]
path = "{ledger}"

[[port]]
number = 1
device = "{line}"

[[channel]]
name = "direct \\"north\\""
port = 1
param = "SLEEP:30,ACTIVE:0,CMD:10"

[[rtu]]
id = 7
address = 0x0107
callset = "GPRS_SERIAL(COM1)"
"""

CONFIG_COMMAND = """
[[command]]
rtu = 7
phone = "77"
param = {param}
after = {after}
"""


class HttpTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qvr-http-e2e-")
        self.line = os.path.join(self.tmp, "line.tty")
        self.sock = os.path.join(self.tmp, "control.sock")
        self.ledger = os.path.join(self.tmp, "ledger.db")
        self.sim = None
        self.host = None
        self.auth = None

    def tearDown(self):
        for p in (self.host, self.sim):
            if p is not None and p.proc.poll() is None:
                p.proc.kill()
                p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_sim(self, rtus, extra=()):
        args = [SIM, "--link", self.line]
        for r in rtus:
            args += ["--rtu", r]
        self.sim = Process(args + list(extra))
        self.assertIsNotNone(self.sim.wait_for_line("READY", timeout=5), self.sim.dump())

    def start_host(self, http="", commands="", env=None):
        path = os.path.join(self.tmp, "qvrhost.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(CONFIG.format(sock=self.sock, http=http, ledger=self.ledger,
                                  line=self.line) + commands)
        args = [QVRHOST, "--config", path] + (["--plugins", PLUGINS] if PLUGINS else [])
        self.host = Process(args, env=env)
        line = self.host.wait_for_line("http: http://", "stderr", timeout=10)
        self.assertIsNotNone(line, self.dump())
        self.port = int(re.search(r"127\.0\.0\.1:(\d+)/", line).group(1))
        self.assertIsNotNone(self.host.wait_for_line("started 1 channel", "stderr", timeout=5),
                             self.dump())

    def get(self, path, auth=None, timeout=5.0):
        """(status, headers, body text) of a GET."""
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path))
        auth = auth if auth is not None else self.auth
        if auth:
            token = base64.b64encode(("%s:%s" % auth).encode()).decode()
            request.add_header("Authorization", "Basic " + token)
        try:
            with urllib.request.urlopen(request, timeout=timeout) as r:
                return r.status, r.headers, r.read().decode("utf-8")
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read().decode("utf-8")

    def send(self, param):
        r = subprocess.run([QVRCTL, "--socket", self.sock, "send", "--rtu", "7", "--phone", "77",
                            "--param", str(param)], capture_output=True, text=True, timeout=10)
        self.assertEqual(r.returncode, 0, r.stderr)
        return int(r.stdout.split()[-1])

    def wait_for_count(self, needle, count, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.host.count(needle, "stderr") < count:
            time.sleep(0.1)
        return self.host.count(needle, "stderr")

    def dump(self):
        out = self.host.dump() if self.host else ""
        return out + ("\n--- simulator ---\n" + "\n".join(self.sim.lines()) if self.sim else "")


class MetricsAfterTraffic(HttpTest):
    def test_commands_a_replug_and_a_rejected_frame_show_in_the_counts(self):
        # The first reply comes garbled (set aside by LINK: that command stays unanswered), the
        # line goes away 3 s in for a second, then a command of the control socket is answered.
        self.start_sim(["7:0x0107:77:awake=300,garble=1"], ["--replug", "3", "--unplugged", "1"])
        self.start_host(commands=CONFIG_COMMAND.format(param=1, after=0))
        self.assertIsNotNone(self.host.wait_for_line("of channel direct \"north\" reopened",
                                                     "stderr", timeout=12), self.dump())
        self.assertEqual(self.wait_for_count(": unanswered", 1, timeout=5), 1, self.dump())
        self.send(2)
        self.assertEqual(self.wait_for_count(": answered", 1, timeout=10), 1, self.dump())

        # The channels' figures are at most a second old.
        time.sleep(1.2)
        status, headers, body = self.get("/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        m = parse_metrics(body)
        ch = 'channel="direct \\"north\\""'
        self.assertEqual(m['qvr_commands_total{door="configuration",outcome="unanswered"}'], 1,
                         body)
        self.assertEqual(m['qvr_commands_total{door="control",outcome="answered"}'], 1, body)
        self.assertEqual(m['qvr_command_reply_seconds_count'], 1, body)
        self.assertEqual(m['qvr_port_outages_total{port="1",kind="lost"}'], 1, body)
        self.assertEqual(m['qvr_port_up{port="1"}'], 1, body)
        rejects = sum(v for k, v in m.items()
                      if k.startswith("qvr_link_rejects_total{" + ch + ",reason="))
        self.assertGreater(rejects, 0, body)
        self.assertEqual(m["qvr_channel_frames_total{%s,direction=\"in\"}" % ch], 1, body)
        self.assertGreaterEqual(m["qvr_channel_frames_total{%s,direction=\"out\"}" % ch], 2, body)
        self.assertGreater(m["qvr_channel_bytes_received_total{%s}" % ch], 0, body)
        self.assertEqual(m["qvr_commands_open{%s}" % ch], 0, body)
        self.assertLess(abs(m['qvr_rtu_last_contact_seconds{rtu="7"}'] - time.time()), 30, body)
        self.assertEqual(m['qvr_ledger_write_errors_total'], 0, body)
        self.assertEqual(m['qvr_build_info{version="%s"}' % os.environ.get("QVR_VERSION", "")],
                         1, body)

        status, headers, page = self.get("/")
        self.assertEqual(status, 200)
        self.assertIn("default-src 'none'", headers["Content-Security-Policy"])
        self.assertIn("<td>direct &quot;north&quot;</td>", page)

        promtool = shutil.which("promtool")
        if promtool is None:
            self.skipTest("promtool (Debian's prometheus) is not installed")
        check = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True,
                               text=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(self.host.terminate(), 0, self.dump())


class HealthWhenTheLedgerCannotWrite(HttpTest):
    def small_tmpfs(self, size):
        small = os.path.join(self.tmp, "small")
        os.mkdir(small)
        if os.geteuid() != 0 or subprocess.run(
                ["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", small],
                capture_output=True).returncode != 0:
            self.skipTest("mounting a small tmpfs needs root")
        self.addCleanup(subprocess.run, ["umount", "-l", small], capture_output=True)
        return small

    def wait_for_health(self, expected, timeout=5):
        deadline = time.monotonic() + timeout
        while True:
            status, _, body = self.get("/healthz")
            if status == expected or time.monotonic() > deadline:
                return status, body
            time.sleep(0.2)

    def pings_within(self, seconds):
        """The watchdog pings the service manager's socket got in that time."""
        pings = 0
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.manager.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                if self.manager.recv(512) == b"WATCHDOG=1":
                    pings += 1
            except socket.timeout:
                break
        return pings

    def drain_pings(self):
        self.manager.setblocking(False)
        try:
            while True:
                self.manager.recv(512)
        except BlockingIOError:
            pass

    def test_healthz_says_503_with_the_reason_while_the_ledger_file_is_full(self):
        small = self.small_tmpfs("1m")
        self.ledger = os.path.join(small, "ledger.db")
        # The service manager's end: with WATCHDOG_USEC 0.6 s a well runner pings every 0.3 s.
        self.manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(self.manager.close)
        notify = os.path.join(self.tmp, "notify")
        self.manager.bind(notify)
        self.start_sim(["7:0x0107:77:awake=300"])
        self.start_host(env=dict(os.environ, NOTIFY_SOCKET=notify, WATCHDOG_USEC="600000"))
        self.assertEqual(self.wait_for_health(200), (200, "ok\n"))
        self.assertGreaterEqual(self.pings_within(1.5), 2, "a well runner feeds the watchdog")

        filler = os.path.join(small, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"f" * 512) > 0:
                pass
        except OSError:
            pass
        os.close(fd)
        for param in range(1, 400):
            r = subprocess.run([QVRCTL, "--socket", self.sock, "send", "--rtu", "7", "--phone",
                                "77", "--param", str(param), "--desc", "x" * 2000],
                               capture_output=True, text=True, timeout=10)
            if r.returncode != 0:
                break
        self.assertIsNotNone(self.host.wait_for_line("commands are refused", "stderr", timeout=5),
                             self.dump())
        status, body = self.wait_for_health(503)
        self.assertEqual((status, body), (503, "the ledger file does not take writes\n"),
                         self.dump())
        _, _, metrics = self.get("/metrics")
        self.assertEqual(parse_metrics(metrics)["qvr_ledger_write_errors_total"], 1, metrics)
        # A restart does not mend a full disk, and one at start would exit: the watchdog goes
        # by the channels' threads only, so the runner stays up and takes commands again later.
        self.drain_pings()
        self.assertGreaterEqual(self.pings_within(1.5), 2, "the watchdog is still fed")

        os.unlink(filler)
        self.send(999)
        self.assertIsNotNone(self.host.wait_for_line("written again", "stderr", timeout=5),
                             self.dump())
        self.assertEqual(self.wait_for_health(200), (200, "ok\n"), self.dump())
        self.assertGreaterEqual(self.pings_within(1.5), 2, "and fed after it")
        self.assertEqual(self.host.terminate(), 0, self.dump())


class Tls(HttpTest):
    def test_with_cert_and_key_it_speaks_https_only(self):
        if shutil.which("openssl") is None:
            self.skipTest("needs openssl to make a certificate")
        cert, key = (os.path.join(self.tmp, n) for n in ("cert.pem", "key.pem"))
        made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                               "-keyout", key, "-out", cert, "-days", "2", "-subj",
                               "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.start_sim(["7:0x0107:77:awake=300"])
        path = os.path.join(self.tmp, "qvrhost.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(CONFIG.format(sock=self.sock, line=self.line, ledger=self.ledger,
                                  http='cert_file = "cert.pem"\nkey_file = "key.pem"\n'))
        self.host = Process([QVRHOST, "--config", path] + (["--plugins", PLUGINS] if PLUGINS else []))
        line = self.host.wait_for_line("http: https://", "stderr", timeout=10)
        self.assertIsNotNone(line, self.dump())
        port = int(re.search(r"127\.0\.0\.1:(\d+)/", line).group(1))
        context = ssl.create_default_context(cafile=cert)
        deadline = time.monotonic() + 5
        while True:
            with urllib.request.urlopen("https://127.0.0.1:%d/healthz" % port, context=context,
                                        timeout=5) as r:
                if r.read() == b"ok\n" or time.monotonic() > deadline:
                    self.assertEqual(r.status, 200)
                    break
            time.sleep(0.2)
        with self.assertRaises(Exception):
            urllib.request.urlopen("http://127.0.0.1:%d/healthz" % port, timeout=5).read()
        self.assertEqual(self.host.terminate(), 0, self.dump())


class HostileClients(HttpTest):
    def raw(self, data, read=True, timeout=5.0):
        """The status line the server answers raw bytes with ("" when it closes)."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        try:
            s.sendall(data)
            if not read:
                return s
            answer = b""
            while b"\r\n" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
            return answer.split(b"\r\n", 1)[0].decode()
        finally:
            if read:
                s.close()

    def test_the_runner_stays_at_rest_and_serves_others(self):
        with open(os.path.join(self.tmp, "http.password"), "w") as f:
            f.write("s3cret-of-the-site\n")
        self.start_sim(["7:0x0107:77:awake=300"])
        self.start_host(http='password_file = "http.password"\n')
        self.auth = ("qvr", "s3cret-of-the-site")
        self.assertEqual(self.get("/healthz")[0], 200)

        # A wrong password and none: 401, and one runner line for this peer within the minute.
        self.assertEqual(self.get("/metrics", auth=("qvr", "guess"))[0], 401)
        self.assertEqual(self.get("/metrics", auth=("qvr", "guess2"))[0], 401)
        self.assertEqual(self.get("/", auth=("", ""))[0], 401)
        time.sleep(0.3)
        self.assertEqual(self.host.count("http: 127.0.0.1: refused", "stderr"), 1, self.dump())
        self.assertNotIn("guess", "\n".join(self.host.lines("stderr")))
        self.assertNotIn("s3cret", "\n".join(self.host.lines("stderr") + self.host.lines()))

        token = base64.b64encode(b"qvr:s3cret-of-the-site")
        auth = b"Authorization: Basic " + token + b"\r\n"
        self.assertEqual(self.raw(b"POST /metrics HTTP/1.1\r\nHost: x\r\n" + auth +
                                  b"Content-Length: 0\r\n\r\n"), "HTTP/1.1 405 Method Not Allowed")
        # A path with "..": nothing outside the few routes is served.
        self.assertEqual(self.raw(b"GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n" + auth +
                                  b"\r\n"), "HTTP/1.1 404 Not Found")
        self.assertEqual(self.raw(b"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: x\r\n" +
                                  auth + b"\r\n"), "HTTP/1.1 404 Not Found")
        # An over-long request line and an over-long header are refused, not taken in.
        status = self.raw(b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(status == "" or re.match(r"HTTP/1.1 4\d\d", status), status)
        status = self.raw(b"GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + b"b" * 20000 + b"\r\n\r\n")
        self.assertTrue(status == "" or re.match(r"HTTP/1.1 4\d\d", status), status)

        # A slow-loris client, and 100 event streams whose clients never read.
        loris = self.raw(b"GET /metrics HTTP/1.1\r\n", read=False)
        stop = threading.Event()

        def drip():
            while not stop.wait(1.0):
                try:
                    loris.sendall(b"X: y\r\n")
                except OSError:
                    return

        dripper = threading.Thread(target=drip, daemon=True)
        dripper.start()
        silent = [self.raw(b"GET /events HTTP/1.1\r\nHost: x\r\n" + auth + b"\r\n", read=False)
                  for _ in range(100)]
        try:
            time.sleep(1.0)
            # Others are served meanwhile, and a command takes its usual road.
            started = time.monotonic()
            status, _, body = self.get("/metrics", timeout=5)
            self.assertEqual(status, 200)
            self.assertLess(time.monotonic() - started, 3.0)
            self.assertEqual(self.get("/healthz", timeout=5)[:1], (200,))
            self.send(5)
            self.assertEqual(self.wait_for_count(": answered", 1, timeout=10), 1, self.dump())
            # The streams beyond the bound were told so at once.
            refused = 0
            for s in silent:
                s.settimeout(0.05)
                try:
                    if s.recv(64).startswith(b"HTTP/1.1 503"):
                        refused += 1
                except OSError:
                    pass
            self.assertGreaterEqual(refused, 100 - 16, "streams are bounded")
        finally:
            stop.set()
            loris.close()
            for s in silent:
                s.close()
        # With them gone the endpoint serves as before.
        self.assertEqual(self.get("/healthz")[0], 200)
        self.assertEqual(self.host.terminate(), 0, self.dump())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
