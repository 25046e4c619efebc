"""A plug-in of a third party builds against the unpacked Windows zip alone (its include/, its
lib/QVRBASE.dll.a and its CMake package) with the mingw-w64 toolchain, and qvrhost.exe of the
zip loads it under Wine and runs its channel.

    sdk_plugin_under_wine.py CPACK BUILD_DIR PLUGIN_SOURCE TOOLCHAIN OBJDUMP"""

import glob
import os
import re
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from wine_prefix import WinePrefix  # noqa: E402

ECHO_CONFIG = """
[[port]]
number = 1
device = "COM9"

[[channel]]
name = "echo"
type = "ECHO_TEST"
port = 1
protocols = []
"""


def run(args, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise AssertionError("%s: exit %d\n%s%s" % (" ".join(args), done.returncode,
                                                    done.stdout, done.stderr))
    return done


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    cpack, build_dir, source, toolchain, objdump = argv
    with tempfile.TemporaryDirectory(prefix="qvr-sdk-") as work:
        run([cpack, "--config", os.path.join(build_dir, "CPackConfig.cmake"), "-B", work])
        (archive,) = glob.glob(os.path.join(work, "*.zip"))
        with zipfile.ZipFile(archive) as z:
            z.extractall(os.path.join(work, "unpacked"))
        (top,) = glob.glob(os.path.join(work, "unpacked", "*"))

        # The package is named by its directory: the cross toolchain searches packages only
        # below its own root, as a native Windows toolchain would not.
        build = os.path.join(work, "build")
        run(["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DCMAKE_TOOLCHAIN_FILE=" + toolchain,
             "-DQVRBASE_DIR=" + os.path.join(top, "lib", "cmake", "QVRBASE")])
        run(["cmake", "--build", build])
        (dll,) = glob.glob(os.path.join(build, "*QVRECHO_TEST.dll"))
        imports = re.findall(r"^\s*DLL Name: (\S+)$", run([objdump, "-p", dll]).stdout, re.M)
        if "QVRBASE.dll" not in imports:
            raise AssertionError("the plug-in does not import QVRBASE.dll: %s" % imports)
        exports = run([objdump, "-p", dll]).stdout
        if not re.search(r"\]\s+QVRLibInit$", exports, re.M):
            raise AssertionError("the plug-in does not export QVRLibInit")
        plugins = os.path.join(work, "plugins-sdk")
        os.mkdir(plugins)
        os.rename(dll, os.path.join(plugins, os.path.basename(dll)))
        config = os.path.join(work, "echo.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write(ECHO_CONFIG)

        exe = os.path.join(top, "qvrhost.exe")
        with WinePrefix() as prefix:
            args = ["--config", "Z:" + config, "--plugins", "Z:" + plugins]
            check = subprocess.run(prefix.command(exe, "--check", *args), env=prefix.env,
                                   capture_output=True, text=True, timeout=120)
            if check.returncode != 0 or "QVRECHO_TEST.dll" not in check.stderr:
                raise AssertionError("--check: exit %d\n%s%s" % (check.returncode, check.stdout,
                                                                 check.stderr))
            ran = subprocess.run(prefix.command(exe, "--duration", "1", *args), env=prefix.env,
                                 capture_output=True, text=True, timeout=120)
            if ran.returncode != 0 or \
                    "echo: echo channel built outside the tree is running" not in ran.stdout:
                raise AssertionError("run: exit %d\n%s%s" % (ran.returncode, ran.stdout,
                                                             ran.stderr))
        print("plug-in %s built against the zip's SDK, loaded and run by its qvrhost.exe"
              % os.path.basename(dll))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
