"""qvrhost.exe's HTTP endpoint under Wine, fetched from Linux: the runner talks to the Linux
qvr-rtu-sim on a COM port of a fresh Wine prefix, answers a command, and serves /metrics,
/healthz and the status page on 127.0.0.1, over plain HTTP and over HTTPS with a certificate
the test makes. Each test class is its own ctest entry with its own prefix."""

import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from qvr_e2e import Process, parse_metrics  # noqa: E402
from wine_prefix import (RunningProcesses, ScratchDir, WinePrefix,  # noqa: E402
                         stop_on_signals)

QVRHOST_EXE = os.environ.get("QVRHOST_EXE", "qvrhost.exe")
SIM = os.environ.get("QVR_RTU_SIM", "qvr-rtu-sim")

CONFIG = """
[host]
tick_ms = 50
reply_timeout = 3

[http]
listen = "127.0.0.1:0"
{http}

[[port]]
number = 1
device = "COM5"

[[channel]]
name = "direct"
port = 1
param = "SLEEP:30,ACTIVE:2,CMD:3"
cmd_interval = 1

[[rtu]]
id = 7
address = 0x0107
callset = "GPRS_SERIAL(COM1)"

[[command]]
rtu = 7
phone = "77"
param = 0x1234
"""

ANSWERED = 'qvr_commands_total{door="configuration",outcome="answered"}'
RECEIVED = 'qvr_channel_bytes_received_total{channel="direct"}'


class WineHttpTest(unittest.TestCase):
    def setUp(self):
        # Taken away in the reverse order: the processes, the prefix, the files.
        scratch = ScratchDir(prefix="qvr-wine-http-")
        self.addCleanup(scratch.close)
        self.tmp = scratch.path
        self.prefix = WinePrefix()
        self.addCleanup(self.prefix.close)
        self.running = RunningProcesses()
        self.addCleanup(self.running.close)

    def start(self, http="", scheme="http"):
        """The simulator on COM5 and qvrhost.exe; returns the endpoint's base URL once the
        runner has told it and answered the configured command."""
        line = os.path.join(self.tmp, "line.tty")
        self.sim = self.running.add(Process([SIM, "--link", line, "--rtu",
                                             "7:0x0107:77:sleep,awake=20"]))
        self.assertIsNotNone(self.sim.wait_for_line("READY", timeout=5), self.sim.dump())
        self.prefix.map_com_port(5, line)
        config = os.path.join(self.tmp, "qvrhost.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write(CONFIG.format(http=http))
        self.host = self.running.add(Process(self.prefix.command(QVRHOST_EXE, "--config", config),
                                             env=self.prefix.env))
        told = self.host.wait_for_line("http: %s://" % scheme, "stderr", timeout=20)
        self.assertIsNotNone(told, self.dump())
        port = int(re.search(r"127\.0\.0\.1:(\d+)/", told).group(1))
        self.assertIsNotNone(self.host.wait_for_line("answered", "stderr", timeout=30),
                             self.dump())
        return "%s://127.0.0.1:%d" % (scheme, port)

    def get(self, url, context=None):
        """(status, content type, body text) of a GET."""
        try:
            with urllib.request.urlopen(url, timeout=5, context=context) as r:
                return r.status, r.headers.get("Content-Type", ""), r.read().decode("utf-8")
        except urllib.error.HTTPError as e:
            return e.code, e.headers.get("Content-Type", ""), e.read().decode("utf-8")

    def metrics_after_answer(self, base, context=None):
        """/metrics once it counts the answered command and the reply's bytes: the counters of
        events and the channels' snapshot each may be a moment old."""
        deadline = time.monotonic() + 5
        while True:
            status, kind, body = self.get(base + "/metrics", context)
            self.assertEqual(status, 200, body)
            m = parse_metrics(body)
            if (m.get(ANSWERED) == 1 and m.get(RECEIVED, 0) > 0) or time.monotonic() > deadline:
                return kind, body, m
            time.sleep(0.2)

    def stop(self):
        self.assertEqual(self.host.terminate(signal.SIGINT), 0, self.dump())
        self.assertEqual(self.sim.terminate(), 0, self.sim.dump())

    def dump(self):
        return self.host.dump() + "\n--- sim ---\n" + self.sim.dump()


class WineHttpEndpoint(WineHttpTest):
    def test_metrics_health_and_page_from_linux(self):
        base = self.start()
        kind, body, m = self.metrics_after_answer(base)
        self.assertTrue(kind.startswith("text/plain"), kind)
        self.assertEqual(m.get(ANSWERED), 1, body)
        self.assertEqual(m.get('qvr_port_up{port="1"}'), 1, body)
        self.assertGreater(m.get(RECEIVED, 0), 0, body)
        self.assertEqual(m.get('qvr_channel_frames_total{channel="direct",direction="in"}'), 1,
                         body)
        self.assertEqual(self.get(base + "/healthz"), (200, "text/plain; charset=utf-8", "ok\n"))
        status, kind, page = self.get(base + "/")
        self.assertEqual((status, kind), (200, "text/html; charset=utf-8"), page)
        self.assertIn("<title>qvrhost</title>", page)
        self.assertIn("direct", page)
        status, _, _ = self.get(base + "/nothing-here")
        self.assertEqual(status, 404)
        self.stop()


class WineHttps(WineHttpTest):
    def test_with_cert_and_key_it_speaks_https_only(self):
        if shutil.which("openssl") is None:
            self.skipTest("needs openssl to make a certificate")
        cert, key = (os.path.join(self.tmp, n) for n in ("cert.pem", "key.pem"))
        made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                               "-keyout", key, "-out", cert, "-days", "2", "-subj",
                               "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        base = self.start('cert_file = "cert.pem"\nkey_file = "key.pem"\n', scheme="https")
        context = ssl.create_default_context(cafile=cert)
        _, body, m = self.metrics_after_answer(base, context)
        self.assertEqual(m.get(ANSWERED), 1, body)
        self.assertEqual(self.get(base + "/healthz", context)[0], 200)
        with self.assertRaises(Exception):
            urllib.request.urlopen(base.replace("https:", "http:") + "/healthz",
                                   timeout=5).read()
        self.stop()


if __name__ == "__main__":
    stop_on_signals()
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        # One scenario per ctest entry: its class name.
        suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[1], sys.modules[__name__])
        sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
    unittest.main()
