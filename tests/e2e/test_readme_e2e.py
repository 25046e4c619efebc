"""README tells the truth: its commands are taken from README.md itself and run as a reader
would run them from the top of the tree (with the build directory and /tmp/qvr of this run
put in): every ctest command selects tests, the worked example against the simulator is
answered, and qvrhost's --help, --version and --check do what README says."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("QVR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QVR_BUILD_DIR", os.path.join(SOURCE, "build", "default"))
VERSION = os.environ.get("QVR_VERSION", "")

with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
    README = f.read()


def in_this_build(command):
    """A README command with this run's build directory for build/default."""
    return command.replace("build/default", BUILD)


def run(command, cwd=SOURCE, timeout=60):
    return subprocess.run(["bash", "-c", command], cwd=cwd, capture_output=True, text=True,
                          errors="replace",
                          timeout=timeout)


def fenced_block_after(heading):
    """The first fenced code block after the heading line."""
    start = README.index(heading)
    match = re.search(r"```[a-z]*\n(.*?)```", README[start:], re.S)
    return match.group(1)


class CtestCommands(unittest.TestCase):
    def test_every_ctest_command_selects_tests(self):
        commands = set(m.strip() for m in re.findall(r"`(ctest [^`]*)`", README))
        for block in re.findall(r"```[a-z]*\n(.*?)```", README, re.S):
            for line in block.splitlines():
                commands.update(p.strip() for p in line.split("&&")
                                if p.strip().startswith("ctest "))
        commands = sorted(commands)
        self.assertGreaterEqual(len(commands), 5, commands)
        for command in commands:
            self.assertTrue("--test-dir build/default" in command or "--preset" in command,
                            "%s: runs only inside the build directory" % command)
            preset = re.search(r"--preset[ =](\S+)", command)
            if preset and preset.group(1) != "default":
                # Another build (windows): the preset must exist; its tests are its own.
                with open(os.path.join(SOURCE, "CMakePresets.json"), encoding="utf-8") as f:
                    names = [p["name"] for p in json.load(f)["testPresets"]]
                self.assertIn(preset.group(1), names, command)
                continue
            if "--preset" in command and BUILD != os.path.join(SOURCE, "build", "default"):
                continue  # a preset names build/default itself
            done = run(in_this_build(command) + " -N")
            self.assertEqual(done.returncode, 0, command + "\n" + done.stdout + done.stderr)
            total = re.search(r"Total Tests: (\d+)", done.stdout)
            self.assertIsNotNone(total, command + "\n" + done.stdout)
            self.assertGreater(int(total.group(1)), 0, "%s selects no test" % command)


class QvrhostCommands(unittest.TestCase):
    def command(self, text):
        self.assertTrue(text in README, "README no longer gives: " + text)
        return run(in_this_build(text))

    def test_help_version_and_check(self):
        done = self.command("build/default/bin/qvrhost --help")
        self.assertEqual(done.returncode, 0)
        self.assertTrue(done.stdout.startswith("Usage: qvrhost [-c FILE]"), done.stdout)
        done = self.command("build/default/bin/qvrhost --version")
        self.assertEqual((done.returncode, done.stdout), (0, "qvrhost %s\n" % VERSION))
        done = self.command("build/default/bin/qvrhost --check --config examples/qvrhost.toml")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("check passed: examples/qvrhost.toml, 2 channel(s), 2 RTU(s), 2 command(s)",
                      done.stderr)


class PasswordRecipe(unittest.TestCase):
    """README's password file recipe, run as root with a scratch directory for /etc/qvr and a
    user of this machine for the service's (nobody, group nogroup, as the unit runs qvrhost
    as qvr:qvr): the service's user passes --check with the file README makes, and fails it
    with the file root alone may read."""

    RECIPE = "sudo install -m 640 -o root -g qvr /dev/null /etc/qvr/broker.password"
    CHECK = "sudo -u qvr qvrhost --check"

    def setUp(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to act as the service's user")
        try:
            import grp
            import pwd
            pwd.getpwnam("nobody")
            grp.getgrnam("nogroup")
        except KeyError:
            self.skipTest("needs the user nobody and the group nogroup")
        self.tmp = tempfile.mkdtemp(prefix="qvr-recipe-")
        os.chmod(self.tmp, 0o755)
        # Installed where the service's user may read it, as a package installs it: the
        # build tree may lie where only root can.
        self.prefix = os.path.join(self.tmp, "prefix")
        for component in ("Programs", "Library"):
            done = subprocess.run(["cmake", "--install", BUILD, "--prefix", self.prefix,
                                   "--component", component],
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def check_as_service_user(self, password_file):
        config = os.path.join(self.tmp, "qvrhost.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write('[mqtt]\nbroker = "mqtt://127.0.0.1:1883"\nusername = "site12"\n'
                    'password_file = "%s"\n' % password_file)
        os.chmod(config, 0o644)
        qvrhost = os.path.join(self.prefix, "bin", "qvrhost")
        return subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                               qvrhost, "--check", "-c", config],
                              capture_output=True, text=True, timeout=30)

    def test_the_file_readme_makes_passes_the_check_of_the_service_user(self):
        self.assertIn(self.RECIPE, README)
        self.assertIn(self.CHECK, README)
        password = os.path.join(self.tmp, "broker.password")
        done = run(self.RECIPE.replace("sudo ", "", 1).replace("-g qvr", "-g nogroup")
                   .replace("/etc/qvr", self.tmp))
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(password, "a", encoding="utf-8") as f:
            f.write("secret\n")
        done = self.check_as_service_user(password)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("check passed", done.stderr)
        self.assertNotIn("secret", done.stdout + done.stderr)
        # Mode 600, root's alone: root's check would pass, the service's user fails.
        os.chmod(password, 0o600)
        done = self.check_as_service_user(password)
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn("password_file", done.stderr)


class WorkedExample(unittest.TestCase):
    def test_the_example_configuration_against_the_simulator_is_answered(self):
        block = fenced_block_after("### A worked example")
        tmp = tempfile.mkdtemp(prefix="qvr-readme-")
        try:
            # This run's own /tmp/qvr, so that parallel runs do not meet.
            qvr = os.path.join(tmp, "qvr")
            with open(os.path.join(SOURCE, "examples", "qvrhost-sim.toml"),
                      encoding="utf-8") as f:
                config = f.read().replace("/tmp/qvr", qvr)
            self.assertIn(qvr + "/modem", config)
            config_path = os.path.join(tmp, "qvrhost-sim.toml")
            with open(config_path, "w", encoding="utf-8") as f:
                f.write(config)
            script = in_this_build(block).replace("/tmp/qvr", qvr).replace(
                "examples/qvrhost-sim.toml", config_path)
            self.assertNotEqual(script, block)
            done = run(script, timeout=90)
            output = done.stdout + done.stderr
            self.assertEqual(done.returncode, 0, output)
            for expected in (
                    "dial: 开始拨号...5551234",
                    "dial: CONNECT 9600",
                    "direct: send wakeup stream",
                    "qvrhost: command 1 (RTU 7, channel direct): answered, 1 attempt(s), 0 failed",
                    "qvrhost: command 2 (RTU 8, channel dial): answered, 1 attempt(s), 0 failed"):
                self.assertIn(expected, output)
                self.assertTrue(expected in README, "README no longer shows: " + expected)
            self.assertNotIn("unanswered", output)
            # The 22 s connection wait runs from the dial, whose time the send pass reads
            # afresh: when it falls in the second after the one the command became due, the
            # answer is 23 s after the due time; one more second when the reply is taken in
            # the second after the frame went out. Never less than 22 s.
            waited = re.search(r"command 2 \(RTU 8, channel dial\): answered, 1 attempt\(s\), "
                               r"0 failed, answered (\d+) s after it was due", output)
            self.assertIsNotNone(waited, output)
            self.assertIn(int(waited.group(1)), (22, 23, 24), output)
            self.assertIn("answered 22 s after it was due", README)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
