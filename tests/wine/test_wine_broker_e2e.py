"""qvrhost.exe under Wine with a real mosquitto of the test's own on 127.0.0.1 (the Linux broker;
Wine's sockets reach it) and the Linux qvr-rtu-sim on a pseudo-terminal linked into the prefix
as COM5: a cmd with a ref answered and a repeat enqueued once, the broker killed for 10 s while
200 commands flow, TLS against a CA the test makes, and the ledger file through five SIGKILLs of
the runner. The broker, the simulator and the helpers are those of the Linux broker tests; only
the runner is the Windows one. Each test class is its own ctest entry with a prefix of its own."""

import json
import os
import signal
import sqlite3
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import test_broker_e2e as linux  # noqa: E402
from test_broker_e2e import (cmd, commands, frame_of, make_certificates, publish,  # noqa: E402
                             publish_lines)
from wine_prefix import WinePrefix  # noqa: E402

QVRHOST_EXE = os.environ.get("QVRHOST_EXE", "qvrhost.exe")
COM = 5
# The line of [mqtt] in the Linux tests' configuration.
CONFIG_MQTT_LINE = linux.CONFIG.splitlines().index("[mqtt]") + 1


def windows_path(path):
    """A Linux path as the Windows program names it: on Wine's drive Z:, the root."""
    return "Z:" + path


class WineBrokerTest(linux.CommandFlow):
    """The Linux broker tests' set-up, with qvrhost.exe in a Wine prefix of the test's own."""

    def setUp(self):
        super().setUp()
        self.wine = WinePrefix()
        self.wine.map_com_port(COM, self.line)

    def tearDown(self):
        try:
            super().tearDown()
        finally:
            self.wine.close()

    def write_config(self, scheme="mqtt", mqtt_extra="", ledger=False, name="qvrhost.toml"):
        path = super().write_config(scheme, mqtt_extra, ledger, name)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        text = text.replace('device = "%s"' % self.line, 'device = "COM%d"' % COM)
        text = text.replace('path = "%s"' % self.ledger, 'path = "%s"' % windows_path(self.ledger))
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def start_host(self, config, wait_connected=True, control=None):
        host = linux.Process(self.wine.command(QVRHOST_EXE, "--config", windows_path(config)),
                             env=self.wine.env)
        self.hosts.append(host)
        if wait_connected:
            self.assertIsNotNone(host.wait_for_line(": connected", "stderr", timeout=30),
                                 self.dump())
        return host

    def stop_host(self, host):
        """Wine turns SIGINT into the console's Ctrl+C event: the runner's clean stop."""
        return host.terminate(signal.SIGINT, timeout=30)

    @staticmethod
    def command_ids(host, submitted=False):
        """The ids of the commands the runner's lines say are settled so far (or submitted)."""
        out = set()
        for line in host.lines("stderr"):
            at = line.find("qvrhost: command ")
            if at >= 0 and "): " in line and ("submitted by" in line) == submitted:
                out.add(int(line[at + len("qvrhost: command "):].split(" ", 1)[0]))
        return out

    def settled_ids(self, host):
        return self.command_ids(host)


class WineRefAnswered(WineBrokerTest):
    def test_a_cmd_with_a_ref_is_answered_and_a_repeat_is_enqueued_once(self):
        self.broker.start()
        self.start_sim()
        host = self.start_host(self.write_config())
        sub = self.subscribe()

        publish(self.broker, self.cmd_topic(), cmd(3, 0x1234, "order-1"))
        self.assertTrue(sub.wait_for(lambda: sub.payloads("outcome"), 30), self.dump())
        run = host.wait_for_line(": connected (run ", "stderr").split("(run ")[1].rstrip(")\r")
        self.assertEqual(sub.payloads("accepted"), [{"id": 1, "run": run, "ref": "order-1",
                                                     "rtu": 3, "repeated": False}])
        (outcome,) = sub.payloads("outcome")
        self.assertEqual((outcome["id"], outcome["ref"], outcome["rtu"], outcome["outcome"]),
                         (1, "order-1", 3, "answered"), outcome)
        self.assertEqual([f["payload"] for f in sub.payloads("rtu/3/frame")], ["4F 4B"])
        self.assertEqual(self.sim.count(frame_of(3, 0x1234)), 1)

        # The same cmd twice (as QoS 1 may deliver it): one command, both answered with its id.
        publish(self.broker, self.cmd_topic(), cmd(4, 77, "order-2"))
        publish(self.broker, self.cmd_topic(), cmd(4, 77, "order-2"))
        self.assertTrue(sub.wait_for(lambda: len(sub.payloads("accepted")) == 3, 20),
                        self.dump())
        self.assertTrue(sub.wait_for(lambda: len(sub.payloads("outcome")) == 2, 30), self.dump())
        time.sleep(1.5)  # a second command would have been sent by now
        accepted = sub.payloads("accepted")[1:]
        self.assertEqual([(a["id"], a["repeated"]) for a in accepted], [(2, False), (2, True)])
        self.assertEqual([o["id"] for o in sub.payloads("outcome")], [1, 2])
        self.assertEqual(self.sim.count(frame_of(4, 77)), 1, self.dump())
        self.assertEqual(host.count("submitted by broker", "stderr"), 2, self.dump())

        # The status is retained and online while the runner runs.
        status = sub.messages(self.prefix + "/status")
        self.assertTrue(status and status[-1][1] and '"online":true' in status[-1][2], status)
        self.assertEqual(self.stop_host(host), 0, self.dump())
        self.assertTrue(sub.wait_for(lambda: sub.messages(self.prefix + "/status")[-1][2] ==
                                     '{"online":false}', 10), self.dump())
        self.assertEqual(self.sim.terminate(), 0)


class WineBrokerOutage(WineBrokerTest):
    def test_the_broker_killed_for_10_s_while_200_commands_flow_loses_no_outcome(self):
        self.broker.start()
        # Each reply 6 s after its command: the 200 are on their way when the broker goes, and
        # their outcomes come while it is away.
        self.start_sim(":delay=6")
        host = self.start_host(self.write_config())
        sub = self.subscribe()
        cmds = commands(200, 1000, "job")
        publish_lines(self.broker, self.cmd_topic(), [c[3] for c in cmds])
        # Killed once the runner has them all (a cmd the broker still held would go with it).
        self.assertTrue(self.wait_until(
            lambda: host.count("submitted by broker", "stderr") >= len(cmds), 30), self.dump())
        self.broker.kill()
        sub.stop()
        killed_at = time.monotonic()
        self.assertIsNotNone(host.wait_for_line("connection lost", "stderr", timeout=10),
                             self.dump())
        time.sleep(max(0.0, killed_at + 1 - time.monotonic()))
        # An outcome published just before the kill may have been acknowledged by the broker
        # and died with it, which keeps nothing: only those settled by now may be missing.
        settled_by_kill = self.settled_ids(host)
        time.sleep(max(0.0, killed_at + 10 - time.monotonic()))
        during = len(self.settled_ids(host)) - len(settled_by_kill)
        self.broker.start()
        after = self.subscribe()

        def told():
            out = {}
            for o in sub.payloads("outcome") + after.payloads("outcome"):
                out.setdefault(o["id"], []).append(o)
            return out
        self.assertTrue(after.wait_for(lambda: len(self.settled_ids(host)) == 200 and
                                       self.settled_ids(host) - settled_by_kill <= set(told()),
                                       60), self.dump())
        time.sleep(1.5)  # a duplicate would come now
        self.assertEqual(self.stop_host(host), 0, self.dump())
        self.assertEqual(self.sim.terminate(), 0)

        outcomes = told()
        missing = sorted(self.settled_ids(host) - set(outcomes))
        print("\nbroker killed for 10 s: 200 commands, %d settled while it was away, %d "
              "outcome(s) lost with it: %s" % (during, len(missing), missing), file=sys.stderr)
        self.assertGreater(during, 100, "most of the commands settled while it was away")
        self.assertTrue(set(missing) <= settled_by_kill, "settled after the kill, never told")
        self.assertLessEqual(len(missing), 10, "more lost than a broker's last moment holds")
        for i, messages in outcomes.items():
            said = {(m["ref"], m["outcome"], m["attempts"], m["answered"]) for m in messages}
            self.assertEqual(len(said), 1, "command %d told differently: %s" % (i, said))
            self.assertEqual(messages[0]["outcome"], "answered", messages[0])
        refs = [m[0]["ref"] for m in outcomes.values() if m[0]["ref"]]
        self.assertEqual(len(refs), len(set(refs)), "one command per ref")
        for _, rtu, param, _ in cmds:
            self.assertEqual(self.sim.count(frame_of(rtu, param)), 1, "param %d" % param)
        self.assertEqual(after.payloads("lost"), [], "nothing was dropped")
        self.assertEqual(host.count("connection lost", "stderr"), 1, self.dump())
        self.assertEqual(host.count(": connected", "stderr"), 2, self.dump())


class WineTls(WineBrokerTest):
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
        self.assertTrue(sub.wait_for(lambda: sub.payloads("outcome"), 30), self.dump())
        o = sub.payloads("outcome")[0]
        self.assertEqual((o["ref"], o["outcome"]), ("t-1", "answered"), o)
        self.assertEqual(self.stop_host(host), 0, self.dump())

        # An authority that did not sign the broker's certificate: the check fails, and the
        # runner line names the ca_file it was checked against.
        other = os.path.join(self.tmp, "other")
        os.mkdir(other)
        make_certificates(other)
        stranger = self.start_host(self.write_config("mqtts", 'ca_file = "other/ca.crt"\n',
                                                     name="stranger.toml"), wait_connected=False)
        line = stranger.wait_for_line("cannot connect", "stderr", timeout=30)
        self.assertIsNotNone(line, self.dump())
        self.assertIn("TLS handshake failed", line)
        self.assertIn("ca_file " + windows_path(os.path.join(other, "ca.crt")), line)
        self.assertEqual(self.stop_host(stranger), 0, self.dump())

        # Without ca_file the runner would need the Windows certificate store: it says it
        # cannot use it, and starts nothing.
        config = self.write_config("mqtts", name="storeless.toml")
        storeless = self.start_host(config, wait_connected=False)
        self.assertEqual(storeless.wait(timeout=30), 2, self.dump())
        said = (":%d: mqtt.broker: this Windows build cannot check a broker's certificate "
                "against the Windows certificate store: give ca_file" %
                (CONFIG_MQTT_LINE))
        self.assertIn(said, "\n".join(storeless.lines("stderr")))
        check = linux.Process(self.wine.command(QVRHOST_EXE, "--check", "--config",
                                                windows_path(config)), env=self.wine.env)
        self.assertEqual(check.wait(timeout=30), 2, check.dump())
        self.assertIn(said, "\n".join(check.lines("stderr")))
        self.assertEqual(self.sim.terminate(), 0)


class WineLedgerKills(WineBrokerTest):
    kills = 5

    def test_200_commands_through_five_kills_end_with_one_outcome_each(self):
        self.broker.start()
        self.start_sim()
        config = self.write_config(ledger=True)
        host = self.start_host(config)
        watcher = self.watcher()
        sender = self.sender()
        cmds = commands(200, 3000, "kill")
        flow = self.send_paced(sender, cmds, 0.04)
        for n in range(self.kills):
            time.sleep(0.6 + 0.2 * n)
            host.terminate(signal.SIGKILL)
            host = self.start_host(config)
        flow.join()
        acknowledged = set(sender.wait_acknowledged(20))
        self.assertEqual(len(acknowledged), len(cmds), "the broker took all")
        # The broker hands the session's cmds over in order: once this one is accepted, every
        # cmd before it has come to the runner.
        sender.send("end", cmd(1, 9999, "end"))
        self.assertTrue(self.wait_until(
            lambda: any(a["ref"] == "end" for a in watcher.payloads("accepted")), 30),
            self.dump())
        # Told accepted, or said submitted by a runner: each must come to one outcome.
        accepted = {a["id"] for a in watcher.payloads("accepted")}
        accepted |= {i for h in self.hosts for i in self.command_ids(h, submitted=True)}

        def outcomes():
            out = {}
            for o in watcher.payloads("outcome"):
                out.setdefault(o["id"], []).append(o)
            return out
        self.assertTrue(self.wait_until(lambda: accepted <= set(outcomes()), 40),
                        "accepted without an outcome: %s\n%s"
                        % (sorted(accepted - set(outcomes()))[:10], self.dump()))
        time.sleep(1.5)  # a copy would come now
        self.assertEqual(self.stop_host(host), 0, self.dump())
        self.assertEqual(self.sim.terminate(), 0)

        told = outcomes()
        for i in accepted:
            said = {(o["ref"], o["outcome"]) for o in told[i]}
            self.assertEqual(len(said), 1, "command %d told differently: %s" % (i, said))
        db = sqlite3.connect("file:%s?mode=ro" % self.ledger, uri=True, timeout=10)
        rows = db.execute("SELECT id, ref, state, outcome FROM command").fetchall()
        self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
        db.close()
        by_ref = {}
        for i, ref, state, outcome in rows:
            by_ref.setdefault(ref, []).append(i)
            self.assertEqual(state, "settled", "command %d" % i)
            if i in told:
                self.assertEqual(told[i][0]["outcome"], outcome, "command %d" % i)
        for ref, ids in by_ref.items():
            self.assertEqual(len(ids), 1, "%s is %d commands" % (ref, len(ids)))
        # A runner killed after keeping a command and before telling of it tells its outcome
        # at a later start all the same.
        self.assertTrue(accepted <= {i for i, _, _, _ in rows}, "accepted, not in the file")
        self.assertTrue({i for i, _, _, _ in rows} <= set(told), "in the file, never told")
        for ref, rtu, param, _ in cmds:
            self.assertLessEqual(self.sim.count(frame_of(rtu, param)), 1, ref)
        # A command on its way to the line at a kill is settled interrupted at the next start,
        # told as such, and not sent again.
        interrupted = [i for i, _, _, outcome in rows if outcome == "interrupted"]
        lines = [l for h in self.hosts for l in h.lines("stderr")]
        for i in interrupted:
            self.assertTrue(any("command %d (" % i in l and "interrupted" in l for l in lines),
                            "command %d was interrupted and never told so" % i)
        unrecorded = sorted(acknowledged - set(by_ref))
        print("\n%d SIGKILLs of qvrhost.exe: %d cmds, %d recorded, %d interrupted, %d "
              "acknowledged to the sender and never recorded: %s"
              % (self.kills, len(cmds), len(rows), len(interrupted), len(unrecorded),
                 unrecorded), file=sys.stderr)
        self.assertLessEqual(len(unrecorded), self.kills, "more than one per kill")


class WineLedgerRefused(WineBrokerTest):
    def test_a_held_or_damaged_ledger_file_stops_the_start_with_exit_2(self):
        self.broker.start()
        config = self.write_config(ledger=True)
        first = self.start_host(config)
        second = self.start_host(config, wait_connected=False)
        self.assertEqual(second.wait(timeout=30), 2, self.dump())
        self.assertIn("qvrhost: ledger %s: in use by another qvrhost (one runner per ledger "
                      "file)" % windows_path(self.ledger), "\n".join(second.lines("stderr")))
        # The check looks at the file the running runner holds, and changes nothing of it.
        check = linux.Process(self.wine.command(QVRHOST_EXE, "--check", "--config",
                                                windows_path(config)), env=self.wine.env)
        self.assertEqual(check.wait(timeout=30), 0, check.dump())
        self.assertEqual(check.count("ledger %s: 0 command(s)" % windows_path(self.ledger),
                                     "stderr"), 1, check.dump())
        self.assertEqual(self.stop_host(first), 0, self.dump())

        for name in os.listdir(self.tmp):
            if name.startswith("ledger.db"):
                os.unlink(os.path.join(self.tmp, name))
        with open(self.ledger, "wb") as f:
            f.write(b"x" * 8192)
        damaged = self.start_host(config, wait_connected=False)
        self.assertEqual(damaged.wait(timeout=30), 2, self.dump())
        err = "\n".join(damaged.lines("stderr"))
        self.assertIn("ledger %s: " % windows_path(self.ledger), err)
        self.assertIn("file is not a database", err)
        with open(self.ledger, "rb") as f:
            self.assertEqual(f.read(), b"x" * 8192, "the damaged file is left as it was")


class WineDiskFull(WineBrokerTest):
    mounted = None

    def tearDown(self):
        # Unmounted before the test's directory goes, so that nothing of it stays behind.
        if self.mounted:
            subprocess.run(["umount", "-l", self.mounted], capture_output=True)
        super().tearDown()

    def test_a_full_disk_refuses_cmds_and_service_returns_with_the_space(self):
        small = os.path.join(self.tmp, "small")
        os.mkdir(small)
        if os.geteuid() != 0 or subprocess.run(
                ["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small],
                capture_output=True).returncode != 0:
            self.skipTest("mounting a small tmpfs needs root")
        self.mounted = small
        self.ledger = os.path.join(small, "ledger.db")
        self.broker.start()
        self.start_sim()
        host = self.start_host(self.write_config(ledger=True))
        sub = self.subscribe()
        publish(self.broker, self.cmd_topic(), cmd(1, 1, "before"))
        self.assertTrue(sub.wait_for(lambda: sub.payloads("outcome"), 30), self.dump())

        filler = os.path.join(small, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"f" * 512) > 0:
                pass
        except OSError:
            pass
        os.close(fd)
        big = [json.dumps({"rtu": 1 + n % 5, "phone": str(71 + n % 5), "param": 100 + n,
                           "ref": "full-%03d" % n, "desc": "x" * 2000}) for n in range(300)]
        publish_lines(self.broker, self.cmd_topic(), big)
        self.assertIsNotNone(host.wait_for_line("commands are refused", "stderr", timeout=30),
                             self.dump())
        self.assertTrue(sub.wait_for(lambda: len(sub.payloads("outcome")) >= 1 + len(big), 60),
                        self.dump())
        refused = [o for o in sub.payloads("outcome") if o["outcome"] == "rejected"]
        self.assertTrue(refused, "nothing was refused")
        self.assertTrue(all("database or disk is full" in o["reason"] for o in refused),
                        refused[:3])

        os.unlink(filler)
        publish(self.broker, self.cmd_topic(), cmd(2, 999, "after"))
        self.assertTrue(sub.wait_for(lambda: any(o["ref"] == "after" and o["outcome"] ==
                                                 "answered" for o in sub.payloads("outcome")),
                                     30), self.dump())
        self.assertIsNotNone(host.wait_for_line("written again", "stderr", timeout=10),
                             self.dump())
        self.assertEqual(self.stop_host(host), 0, self.dump())
        self.assertEqual(self.sim.terminate(), 0)
        db = sqlite3.connect("file:%s?mode=ro" % self.ledger, uri=True, timeout=10)
        refs = {r for (r,) in db.execute("SELECT ref FROM command").fetchall()}
        self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
        db.close()
        self.assertFalse(refs & {o["ref"] for o in refused}, "a refused cmd is in the file")
        self.assertTrue({"before", "after"} <= refs, refs)
        print("\nfull disk under Wine: %d of %d cmds refused" % (len(refused), len(big)),
              file=sys.stderr)


if __name__ == "__main__":
    group = sys.argv.pop(1) if len(sys.argv) > 1 else None
    suite = (unittest.defaultTestLoader.loadTestsFromTestCase(globals()[group]) if group
             else unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__]))
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
