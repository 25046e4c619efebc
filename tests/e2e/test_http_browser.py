"""The status page in a real browser: headless Chromium, driven through chromedriver by
Selenium, against a running qvrhost and qvr-rtu-sim. The page must show a command appear and
turn "answered" and an RTU's last contact tick, without a reload; it logs no console error and
fetches nothing but its own origin. A screenshot is kept in QVR_ARTIFACT_DIR."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qvr_e2e import Process  # noqa: E402

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
except ImportError:  # the test says so below
    webdriver = None

QVRHOST = os.environ.get("QVRHOST", "qvrhost")
QVRCTL = os.environ.get("QVRCTL", "qvrctl")
SIM = os.environ.get("QVR_RTU_SIM", "qvr-rtu-sim")
PLUGINS = os.environ.get("QVR_PLUGINS", "")
ARTIFACTS = os.environ.get("QVR_ARTIFACT_DIR", tempfile.gettempdir())
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"

CONFIG = """
[host]
tick_ms = 50
reply_timeout = 10

[control]
socket = "{sock}"

[http]
listen = "127.0.0.1:0"

[[port]]
number = 1
device = "{line}"

[[channel]]
name = "north"
port = 1
param = "SLEEP:30,ACTIVE:0,CMD:10"

[[rtu]]
id = 7
address = 0x0107
callset = "GPRS_SERIAL(COM1)"

[[command]]
rtu = 7
phone = "77"
param = 1
"""


class StatusPageInABrowser(unittest.TestCase):
    def setUp(self):
        if webdriver is None or not os.path.exists(CHROMEDRIVER):
            self.skipTest("needs python3-selenium, chromium and chromium-driver")
        self.tmp = tempfile.mkdtemp(prefix="qvr-http-browser-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        line = os.path.join(self.tmp, "line.tty")
        self.sock = os.path.join(self.tmp, "control.sock")
        # Each reply comes 4 s after its command: the page's figures may be up to 2 s late
        # (the main loop's copy, then the stream's beat), and the command must be seen waiting.
        self.sim = Process([SIM, "--link", line, "--rtu", "7:0x0107:77:awake=300,delay=4"])
        self.addCleanup(self.stop, self.sim)
        self.assertIsNotNone(self.sim.wait_for_line("READY", timeout=5), self.sim.dump())
        config = os.path.join(self.tmp, "qvrhost.toml")
        with open(config, "w") as f:
            f.write(CONFIG.format(sock=self.sock, line=line))
        self.host = Process([QVRHOST, "--config", config] +
                            (["--plugins", PLUGINS] if PLUGINS else []))
        self.addCleanup(self.stop, self.host)
        started = self.host.wait_for_line("http: http://", "stderr", timeout=10)
        self.assertIsNotNone(started, self.host.dump())
        self.origin = re.search(r"(http://127\.0\.0\.1:\d+)/", started).group(1)
        # The configuration's command gives the RTU its first contact.
        self.assertIsNotNone(self.host.wait_for_line(": answered", "stderr", timeout=20),
                             self.host.dump())

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--no-first-run", "--disable-extensions", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync",
                    "--user-data-dir=" + os.path.join(self.tmp, "profile"),
                    "--window-size=900,1100"):
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.addCleanup(self.driver.quit)

    def stop(self, process):
        if process.proc.poll() is None:
            process.terminate()

    def wait_until(self, what, check, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = check()
            if value:
                return value
            time.sleep(0.1)
        self.fail("the page never showed " + what + "\n" + self.driver.page_source[:4000])

    # The tables are drawn anew at every snapshot: they are read in one go, by script.
    def command_state(self, ident):
        return self.driver.execute_script(
            "for (const tr of document.querySelectorAll('#commands tr')) {"
            "  const td = tr.querySelectorAll('td');"
            "  if (td.length && td[0].textContent === arguments[0]) {"
            "    return td[td.length - 1].textContent; } }"
            "return null;", str(ident))

    def contact(self):
        return self.driver.execute_script(
            "const td = document.querySelector('#rtus td[data-last]');"
            "return td ? td.textContent : '';")

    def test_the_page_follows_the_site_live(self):
        self.driver.get(self.origin + "/")
        self.assertEqual(self.driver.title, "qvrhost")
        self.wait_until("its live state", lambda: self.driver.execute_script(
            "return document.getElementById('state').textContent.startsWith('live');"))
        # A mark that a reload would wipe.
        self.driver.execute_script("window.qvrMark = 'no reload';")

        # The RTU's last contact ticks on its own.
        contact = self.contact
        first = self.wait_until("a contact age", lambda: re.fullmatch(r"\d+ s ago", contact()))
        later = self.wait_until("the age go up", lambda: (
            re.fullmatch(r"\d+ s ago", contact()) and
            int(contact().split()[0]) >= int(first.group(0).split()[0]) + 2 and
            re.fullmatch(r"\d+ s ago", contact())), timeout=6)
        self.assertIsNotNone(later)

        sent = subprocess.run([QVRCTL, "--socket", self.sock, "send", "--rtu", "7", "--phone",
                               "77", "--param", "2"], capture_output=True, text=True, timeout=10)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        ident = int(sent.stdout.split()[-1])
        waiting = self.wait_until("the new command waiting",
                                  lambda: self.command_state(ident) in ("waiting", "pending",
                                                                        "sent") and
                                  self.command_state(ident), timeout=4)
        self.assertIn(waiting, ("waiting", "pending", "sent"))
        self.wait_until("the command answered",
                        lambda: self.command_state(ident) == "answered", timeout=10)
        self.assertEqual(self.driver.execute_script("return window.qvrMark;"), "no reload")

        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = os.path.join(ARTIFACTS, "http-status-page.png")
        self.assertTrue(self.driver.save_screenshot(shot))
        self.assertGreater(os.path.getsize(shot), 1000)

        errors = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [], "console errors")
        fetched = set()
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                fetched.add(message["params"]["request"]["url"])
        self.assertTrue(fetched, "the network log was empty")
        # The browser's own pages (chrome://, about:) are no fetch from the network.
        foreign = [u for u in fetched if re.match(r"(https?|wss?|ftp):", u) and
                   not u.startswith(self.origin + "/")]
        self.assertEqual(foreign, [], "fetched from elsewhere")
        self.assertIn(self.origin + "/events", fetched)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
