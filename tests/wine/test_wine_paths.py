"""qvrhost.exe under Wine with the paths a Windows operator uses: folders named in Chinese,
paths longer than 260 characters, the names of devices, a configuration saved by Notepad as
"Unicode", and the plug-in folder beside the program. Each test class is its own ctest entry
with its own prefix."""

import os
import shutil
import signal
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from qvr_e2e import hexs, link_frame, two_byte_address  # noqa: E402
from test_wine_e2e import DIRECT_CONFIG, WineTest  # noqa: E402
from wine_prefix import (RunningProcesses, ScratchDir, WinePrefix,  # noqa: E402
                         stop_on_signals)

QVRHOST_EXE = os.environ.get("QVRHOST_EXE", "qvrhost.exe")
# A plug-in that imports a DLL of its own, and that DLL.
IMPORT_PROBE = os.environ.get("QVR_IMPORT_PROBE_DIR", "")

VALID_CONFIG = DIRECT_CONFIG.format(line="COM5")


class WineConfigTest(WineTest):
    """Files in the prefix's drive C:, and one run of qvrhost.exe at a time."""

    def drive_c(self, windows_path):
        """The Linux path of C:\\..."""
        assert windows_path.startswith("C:\\")
        return os.path.join(self.prefix.path, "drive_c", *windows_path[3:].split("\\"))

    def put(self, windows_path, data):
        path = self.drive_c(windows_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data.encode("utf-8") if isinstance(data, str) else data)
        return windows_path

    def run_exe(self, *args, exe=QVRHOST_EXE, cwd=None):
        """Exit status and stderr (UTF-8, line ends as on Linux) of one short run."""
        done = subprocess.run(self.prefix.command(exe, *args), env=self.prefix.env, cwd=cwd,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return done.returncode, done.stderr.decode("utf-8", "replace").replace("\r\n", "\n")

    def run_direct(self, config, log_dir):
        """A direct-mode run against the simulator on COM5 until the command is answered."""
        sim, line, _ = self.start_sim("direct", ["7:0x0107:77:sleep,awake=20"])
        self.prefix.map_com_port(5, line)
        host = self.start(self.prefix.command(QVRHOST_EXE, "--config", config,
                                              "--log-dir", log_dir), env=self.prefix.env)
        # The acknowledgement on the line, the reply in the RTU's log and the answer told:
        # every line the files are checked for is written before the stop.
        ack = "RX link " + hexs(link_frame(two_byte_address(0x0107), b"\x06"))
        self.assertIsNotNone(sim.wait_for_line(ack, timeout=40),
                             host.dump() + "\n--- sim ---\n" + sim.dump())
        self.assertIsNotNone(host.wait_for_line("RTU 7: 4F 4B", timeout=10), host.dump())
        self.assertIsNotNone(host.wait_for_line("answered", "stderr", timeout=10), host.dump())
        self.assertEqual(host.terminate(signal.SIGINT), 0, host.dump())
        sim.terminate()
        return host

    def assert_logs_in(self, log_dir, host):
        direct = os.path.join(self.drive_c(log_dir), "direct.log")
        self.assertTrue(os.path.isfile(direct), host.dump())
        with open(direct, encoding="utf-8") as f:
            self.assertIn("direct: send wakeup stream", f.read())
        with open(os.path.join(self.drive_c(log_dir), "RTU_7.log"), encoding="utf-8") as f:
            self.assertIn("RTU 7: 4F 4B", f.read())


class WineNonAsciiPaths(WineConfigTest):
    def test_configuration_and_log_folder_named_in_chinese(self):
        # "程序-cfg", "é", "日志\一\二": the log folder and two levels below it are missing.
        config = self.put("C:\\\u7a0b\u5e8f-cfg\\\u00e9.toml", VALID_CONFIG)
        log_dir = "C:\\\u7a0b\u5e8f-cfg\\\u65e5\u5fd7\\\u4e00\\\u4e8c"
        host = self.run_direct(config, log_dir)
        self.assert_logs_in(log_dir, host)
        # Printed as UTF-8: a byte of the code page would have come out as U+FFFD.
        self.assertIn("from " + config, "\n".join(host.lines("stderr")), host.dump())


class WineLongPaths(WineConfigTest):
    def test_configuration_and_log_folder_beyond_260_characters(self):
        folder = "C:\\" + "\\".join(["\u957f\u8def\u5f84-%d-" % i + "d" * 50 for i in range(6)])
        config = self.put(folder + "\\qvrhost.toml", VALID_CONFIG)
        log_dir = folder + "\\logs\\today"
        self.assertGreater(len(log_dir), 300)
        host = self.run_direct(config, log_dir)
        self.assert_logs_in(log_dir, host)


class SharedPrefixTest(WineConfigTest):
    """One prefix for the whole class: its tests run short programs without a simulator, and
    setting up a prefix takes longer than they do."""

    @classmethod
    def setUpClass(cls):
        cls.shared = WinePrefix()
        cls.addClassCleanup(cls.shared.close)

    def setUp(self):
        scratch = ScratchDir()
        self.addCleanup(scratch.close)
        self.tmp = scratch.path
        self.prefix = self.shared
        self.running = RunningProcesses()
        self.addCleanup(self.running.close)


class WineConfigErrors(SharedPrefixTest):
    def test_devices_are_not_regular_files(self):
        # com3.toml is there as a file too: on Windows the name is the device's all the same.
        self.put("C:\\cfg\\com3.toml", VALID_CONFIG)
        for config in ("NUL", "CON", "COM1", "nul.toml", "C:\\cfg\\com3.toml", "\\\\.\\COM5"):
            with self.subTest(config=config):
                status, err = self.run_exe("--check", "--config", config)
                self.assertEqual(status, 2, err)
                self.assertEqual(err, config + ": not a regular file\n")

    def test_a_state_directory_named_in_chinese_holds_the_ledger(self):
        # "状态-é": outside the prefix's code page, which the narrow environment would turn
        # into question marks.
        config = self.put("C:\\cfg\\state.toml", VALID_CONFIG)
        state = "C:\\\u72b6\u6001-\u00e9"
        os.makedirs(self.drive_c(state), exist_ok=True)
        env = dict(self.prefix.env, STATE_DIRECTORY=state)
        done = subprocess.run(self.prefix.command(QVRHOST_EXE, "--check", "--config", config),
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        err = done.stderr.decode("utf-8", "replace")
        self.assertEqual(done.returncode, 0, err)
        self.assertIn("ledger " + state + "/ledger.db", err)

    def test_a_missing_file_is_no_device(self):
        status, err = self.run_exe("--check", "--config", "C:\\cfg\\missing.toml")
        self.assertEqual(status, 2, err)
        self.assertEqual(err, "C:\\cfg\\missing.toml: cannot open: No such file or directory\n")

    def test_notepad_unicode_asks_for_utf8(self):
        # Notepad's "Unicode": UTF-16 little-endian, byte order mark first.
        config = self.put("C:\\cfg\\unicode.toml", VALID_CONFIG.encode("utf-16"))
        status, err = self.run_exe("--check", "--config", config)
        self.assertEqual(status, 2, err)
        self.assertEqual(err, config + ": the file is UTF-16 (Notepad's \"Unicode\"); "
                         "save it as UTF-8\n")

    def test_a_channel_named_after_a_device_fails_the_check(self):
        config = self.put("C:\\cfg\\channel.toml", VALID_CONFIG.replace('name = "direct"',
                                                                   'name = "COM3"'))
        status, err = self.run_exe("--check", "--config", config)
        self.assertEqual(status, 2, err)
        self.assertIn(config + ":", err)
        self.assertIn(": channel.name: \"COM3\" is a Windows device name", err)

    def test_log_folder_that_cannot_be_made_names_the_reason(self):
        config = self.put("C:\\cfg\\qvrhost.toml", VALID_CONFIG)
        self.put("C:\\cfg\\plain.txt", "a file, not a folder\n")
        status, err = self.run_exe("--config", config, "--log-dir", "C:\\cfg\\plain.txt\\logs")
        self.assertEqual(status, 2, err)
        self.assertIn("qvrhost: --log-dir C:\\cfg\\plain.txt\\logs: cannot create the "
                      "directory: C:\\cfg\\plain.txt is there and is not a directory", err)


class WinePluginFolder(SharedPrefixTest):
    """qvrhost.exe and its DLLs copied to a folder of their own, as the zip unpacks them."""

    def install(self, folder, with_plugins, extra_plugins=()):
        built = os.path.dirname(os.path.abspath(QVRHOST_EXE))
        target = self.drive_c(folder)
        os.makedirs(target)
        for name in os.listdir(built):
            if name.endswith((".exe", ".dll")):
                shutil.copy(os.path.join(built, name), target)
        if with_plugins:
            shutil.copytree(os.path.join(built, "plugins"), os.path.join(target, "plugins"))
        for path in extra_plugins:
            shutil.copy(path, os.path.join(target, "plugins"))
        return folder + "\\qvrhost.exe"

    def test_the_folder_beside_the_program_is_the_only_default(self):
        config = self.put("C:\\cfg\\qvrhost.toml", VALID_CONFIG)
        # "程序": a folder name outside the ANSI code page.
        folder = "C:\\\u7a0b\u5e8f"
        exe = self.install(folder, with_plugins=True)
        status, err = self.run_exe("--check", "--config", config, exe=exe)
        self.assertEqual(status, 0, err)
        self.assertIn("loaded plug-in " + folder + "\\plugins\\QVRGPRS_SERIAL.dll", err)

    def test_a_missing_plugin_folder_is_named_and_nothing_else_is_loaded(self):
        config = self.put("C:\\cfg\\qvrhost.toml", VALID_CONFIG)
        exe = self.install("C:\\bare", with_plugins=False)
        status, err = self.run_exe("--check", "--config", config, exe=exe)
        self.assertEqual(status, 2, err)
        self.assertIn("plug-in: C:\\bare\\plugins: the plug-in directory does not exist", err)
        self.assertNotIn("loaded plug-in", err)
        self.assertIn("unknown channel type \"GPRS_SERIAL\" (searched C:\\bare\\plugins; "
                      "known types: none)", err)

    def test_a_plugins_own_import_is_found_beside_it(self):
        config = self.put("C:\\cfg\\qvrhost.toml", VALID_CONFIG)
        exe = self.install("C:\\beside", with_plugins=True, extra_plugins=[
            os.path.join(IMPORT_PROBE, "import_probe_plugin.dll"),
            os.path.join(IMPORT_PROBE, "probe_dependency.dll")])
        _, err = self.run_exe("--check", "--config", config, exe=exe)
        # The import itself is no plug-in, and the check says so; the plug-in loaded before it.
        self.assertIn("loaded plug-in C:\\beside\\plugins\\import_probe_plugin.dll", err)
        self.assertIn("probe_dependency.dll: no QVRLibInit (not a channel plug-in)", err)

    def test_a_plugins_import_is_not_taken_from_the_working_directory(self):
        config = self.put("C:\\cfg\\qvrhost.toml", VALID_CONFIG)
        exe = self.install("C:\\alone", with_plugins=True, extra_plugins=[
            os.path.join(IMPORT_PROBE, "import_probe_plugin.dll")])
        work = self.drive_c("C:\\work")
        os.makedirs(work)
        shutil.copy(os.path.join(IMPORT_PROBE, "probe_dependency.dll"), work)
        status, err = self.run_exe("--check", "--config", config, exe=exe, cwd=work)
        self.assertEqual(status, 2, err)
        self.assertIn("plug-in: C:\\alone\\plugins\\import_probe_plugin.dll: cannot load", err)
        self.assertNotIn("loaded plug-in C:\\alone\\plugins\\import_probe_plugin.dll", err)


if __name__ == "__main__":
    stop_on_signals()
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        # One scenario per ctest entry: its class name.
        suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[1], sys.modules[__name__])
        sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
    unittest.main()
