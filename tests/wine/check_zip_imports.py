#!/usr/bin/env python3
"""Makes the Windows zip with CPack and checks that it runs on a clean Windows: every DLL that
an .exe or .dll of the zip imports is either in the zip's top directory (where the system's
loader looks first, for the plug-in in plugins/ too) or one of Windows' own; and that it holds
the manual pages as text (doc/*.txt).

usage: check_zip_imports.py CPACK BUILD_DIR OBJDUMP
"""
import glob
import os
import re
import subprocess
import sys
import tempfile
import zipfile

# DLLs that every Windows has: the system's, and the C runtime that mingw-w64 programs use.
WINDOWS_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "ws2_32.dll",
                "ntdll.dll", "shell32.dll", "ole32.dll", "bcrypt.dll"}
API_SETS = re.compile(r"^(api|ext)-ms-win-.*\.dll$")


def imports_of(objdump, path):
    out = subprocess.run([objdump, "-p", path], check=True, capture_output=True,
                         text=True).stdout
    return [m.group(1) for m in re.finditer(r"^\s*DLL Name: (\S+)$", out, re.M)]


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    cpack, build_dir, objdump = argv
    with tempfile.TemporaryDirectory(prefix="qvr-zip-") as out:
        subprocess.run([cpack, "--config", os.path.join(build_dir, "CPackConfig.cmake"),
                        "-B", out], check=True, stdout=subprocess.DEVNULL)
        zips = glob.glob(os.path.join(out, "*.zip"))
        if len(zips) != 1:
            print("expected one zip, found: %s" % zips)
            return 1
        with zipfile.ZipFile(zips[0]) as z:
            names = z.namelist()
            z.extractall(os.path.join(out, "unpacked"))
        top = {n.split("/", 1)[1] for n in names if n.count("/") == 1 and not n.endswith("/")}
        in_top = {n.lower() for n in top}
        print("zip %s: %s" % (os.path.basename(zips[0]), ", ".join(sorted(top))))
        wanted = {"qvrhost.exe", "qvrctl.exe", "qvrbase.dll"}
        plugin = [n for n in names if n.lower().endswith("/plugins/qvrgprs_serial.dll")]
        problems = ["missing from the top directory: " + w for w in sorted(wanted - in_top)]
        if not plugin:
            problems.append("missing: plugins/QVRGPRS_SERIAL.dll")
        # The manual pages, as text.
        docs = {n.split("/", 1)[1] for n in names if n.count("/") == 2}
        for page in ("qvrhost.8", "qvrctl.1", "qvr-rtu-sim.1", "qvrhost.toml.5"):
            if "doc/%s.txt" % page not in docs:
                problems.append("missing: doc/%s.txt" % page)
        for name in names:
            if not name.lower().endswith((".exe", ".dll")):
                continue
            for dll in imports_of(objdump, os.path.join(out, "unpacked", name)):
                low = dll.lower()
                if low in in_top or low in WINDOWS_DLLS or API_SETS.match(low):
                    continue
                problems.append("%s needs %s, which is neither in the zip nor Windows'" %
                                (name, dll))
        for p in problems:
            print(p)
        print("%d file(s), %d problem(s)" % (len(names), len(problems)))
        return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
