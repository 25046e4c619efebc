"""The Windows installer under Wine: cpack -G NSIS makes qvrhost-<version>-win64-setup.exe in
a temporary directory; setup.exe /S in a fresh prefix puts the programs under Program
Files\\qvrhost, the example configuration in %ProgramData%\\qvrhost and the service in the
Service Control Manager; a second install over it (an upgrade) keeps a changed
configuration and restarts the service that ran; the uninstaller removes the programs and the
service and keeps the configuration, ledger and logs, unless given /REMOVEDATA. The SDK
component is installed by default. The prefix and the directory are removed at the end."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from wine_prefix import WinePrefix, stop_on_signals  # noqa: E402

CPACK = os.environ.get("CPACK", "cpack")
BUILD_DIR = os.environ.get("QVR_WINDOWS_BUILD_DIR", ".")


class WineInstaller(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qvr-wine-installer-")
        # zlib: quicker to make than the release's LZMA, and the same installer otherwise.
        subprocess.run([CPACK, "-G", "NSIS", "-D", "CPACK_NSIS_COMPRESSOR=zlib", "--config",
                        os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", cls.tmp],
                       check=True, stdout=subprocess.DEVNULL, timeout=300)
        found = glob.glob(os.path.join(cls.tmp, "qvrhost-*-win64-setup.exe"))
        assert len(found) == 1, found
        cls.setup_exe = found[0]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.prefix = WinePrefix()
        self.program_dir = os.path.join(self.prefix.path, "drive_c", "Program Files", "qvrhost")
        self.data = os.path.join(self.prefix.path, "drive_c", "ProgramData", "qvrhost")
        self.config = os.path.join(self.data, "qvrhost.toml")

    def tearDown(self):
        self.prefix.close()

    def wine(self, *args, timeout=120):
        return subprocess.run(self.prefix.command(*args), env=self.prefix.env,
                              capture_output=True, text=True, timeout=timeout)

    def run_to_the_end(self, *args):
        """A program and whatever it started in the prefix, to the end of the last (Wine may
        tell of an installer's end before its work is done)."""
        r = self.wine(*args)
        subprocess.run([self.prefix.wineserver, "-w"], env=self.prefix.env, check=False,
                       timeout=120)
        return r

    def service_key(self):
        r = self.wine("reg", "query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\qvrhost")
        return r.stdout if r.returncode == 0 else None

    def uninstall(self, *args):
        r = self.run_to_the_end(os.path.join(self.program_dir, "Uninstall.exe"), "/S", *args,
                                "_?=C:\\Program Files\\qvrhost")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIsNone(self.service_key(), "the service is removed")
        for name in ("qvrhost.exe", "qvrctl.exe", "QVRBASE.dll"):
            self.assertFalse(os.path.exists(os.path.join(self.program_dir, name)), name)

    def check_the_service_stops_before_any_file_is_replaced(self):
        """A running service holds qvrhost.exe and its DLLs open: the section that stops it
        comes before every section that installs files (Wine replaces files in use, so the
        order is read from the script cpack made)."""
        found = glob.glob(os.path.join(self.tmp, "_CPack_Packages", "*", "NSIS", "project.nsi"))
        self.assertEqual(len(found), 1, found)
        with open(found[0], encoding="utf-8-sig") as f:
            script = f.read()
        stop = script.find("ExecWait '\"$SYSDIR\\net.exe\" stop qvrhost'")
        self.assertGreater(stop, 0)
        files = [m.start() for m in re.finditer(r"^\s*File /r ", script, re.M)]
        self.assertTrue(files)
        self.assertLess(stop, min(files))
        self.assertLess(stop, script.find("\nSection \"SDK for plug-ins\""))

    def test_install_upgrade_uninstall(self):
        self.check_the_service_stops_before_any_file_is_replaced()
        r = self.run_to_the_end(self.setup_exe, "/S")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for name in ("qvrhost.exe", "qvrctl.exe", "QVRBASE.dll", "libsqlite3-0.dll",
                     os.path.join("plugins", "QVRGPRS_SERIAL.dll"), "Uninstall.exe",
                     # The SDK, a component installed unless it is unticked.
                     os.path.join("include", "qvr", "host", "AcqThread.h"),
                     os.path.join("lib", "QVRBASE.dll.a"),
                     os.path.join("lib", "cmake", "QVRBASE", "QVRBASEConfig.cmake")):
            self.assertTrue(os.path.exists(os.path.join(self.program_dir, name)), name)
        with open(os.path.join(self.program_dir, "examples", "qvrhost.toml")) as f:
            example = f.read()
        with open(self.config) as f:
            self.assertEqual(f.read(), example)
        key = self.service_key()
        self.assertIsNotNone(key, "the service is registered")
        self.assertIn("Program Files\\qvrhost\\qvrhost.exe\" --service", key)

        with open(self.config, "a") as f:
            f.write("# changed by the operator\n")
        r = self.run_to_the_end(self.setup_exe, "/S")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(self.config) as f:
            self.assertEqual(f.read(), example + "# changed by the operator\n")
        self.assertIsNotNone(self.service_key())

        self.uninstall()
        with open(self.config) as f:
            self.assertEqual(f.read(), example + "# changed by the operator\n")
        self.assertTrue(os.path.isdir(os.path.join(self.data, "logs")), "kept, with the logs")

        # Installed again over the kept data, then removed with it.
        r = self.run_to_the_end(self.setup_exe, "/S")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(self.config) as f:
            self.assertEqual(f.read(), example + "# changed by the operator\n")
        self.uninstall("/REMOVEDATA")
        self.assertFalse(os.path.exists(self.data), os.listdir(os.path.dirname(self.data)))


if __name__ == "__main__":
    stop_on_signals()
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
