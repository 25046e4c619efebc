#!/usr/bin/env python3
"""The deb-src entries that scripts/setup-windows-deps.sh derives from a machine's apt sources,
for sources in both of apt's forms, and apt reading them: a machine of fixtures, named to apt
through APT_CONFIG. Nothing is fetched.

usage: test_setup_windows_deps.py SCRIPT
"""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = None

ONE_LINE = """\
# deb http://mirror.example/commented bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/a.gpg] http://mirror.example/a bookworm main contrib
deb-src http://mirror.example/b bookworm main
deb http://mirror.example/b bookworm main
"""

PARTS_LIST = """\
deb http://mirror.example/c bookworm-updates main
"""

DEB822 = """\
# The machine's main archive.
Types: deb deb-src
URIs: http://mirror.example/d
Suites: bookworm bookworm-updates
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 bXFiYXNlNjQ=
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb
Enabled: no
URIs: http://mirror.example/off
Suites: bookworm
Components: main

Types: deb-src
URIs: http://mirror.example/e
Suites: bookworm-security
Components: main
"""


class DebSrcEntries(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qvr-deb-src-")
        self.addCleanup(self.tmp.cleanup)
        root = self.tmp.name
        parts = os.path.join(root, "sources.list.d")
        os.mkdir(parts)
        self.write("sources.list", ONE_LINE)
        self.write("sources.list.d/c.list", PARTS_LIST)
        self.write("sources.list.d/d.sources", DEB822)
        # Not a name apt reads: left out, as apt leaves it out.
        self.write("sources.list.d/f.sources.disabled", "Types: deb\nURIs: http://mirror.example/f\n"
                   "Suites: bookworm\nComponents: main\n")
        self.write("apt.conf", 'Dir::Etc::SourceList "%s/sources.list";\n'
                   'Dir::Etc::SourceParts "%s/";\n' % (root, parts))
        self.env = dict(os.environ, APT_CONFIG=os.path.join(root, "apt.conf"),
                        QVR_WINDOWS_DEPS_CACHE=os.path.join(root, "cache"))

    def write(self, name, text):
        with open(os.path.join(self.tmp.name, name), "w") as f:
            f.write(text)

    def test_every_entry_of_either_form_becomes_its_deb_src_and_disabled_ones_stay_out(self):
        done = subprocess.run([SCRIPT, "--print-sources"], env=self.env, capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, textwrap.dedent("""\
            deb-src [arch=amd64 signed-by=/usr/share/keyrings/a.gpg] http://mirror.example/a bookworm main contrib
            deb-src http://mirror.example/b bookworm main
            deb-src http://mirror.example/c bookworm-updates main
            Types: deb-src
            URIs: http://mirror.example/d
            Suites: bookworm bookworm-updates
            Components: main
            Signed-By:
             -----BEGIN PGP PUBLIC KEY BLOCK-----
             .
             bXFiYXNlNjQ=
             -----END PGP PUBLIC KEY BLOCK-----

            Types: deb-src
            URIs: http://mirror.example/e
            Suites: bookworm-security
            Components: main

            """))
        # The machine's own files are as they were.
        with open(os.path.join(self.tmp.name, "sources.list")) as f:
            self.assertEqual(f.read(), ONE_LINE)

    def test_apt_reads_the_entries_as_source_indexes_of_those_suites(self):
        done = subprocess.run([SCRIPT, "--print-sources"], env=self.env, capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        apt = os.path.join(self.tmp.name, "cache", "apt")
        listed = subprocess.run(
            ["apt-get", "-o", "Dir::Etc::SourceList=%s/sources.list" % apt,
             "-o", "Dir::Etc::SourceParts=%s/sources.list.d" % apt,
             "-o", "Dir::State::Lists=%s/lists" % apt, "-o", "Dir::Cache=%s/cache" % apt,
             "--print-uris", "update"],
            env=dict(os.environ), capture_output=True, text=True, timeout=60)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        uris = listed.stdout
        for suite in ("a/dists/bookworm", "b/dists/bookworm", "c/dists/bookworm-updates",
                      "d/dists/bookworm", "d/dists/bookworm-updates", "e/dists/bookworm-security"):
            self.assertIn("http://mirror.example/%s/" % suite, uris)
        self.assertIn("Sources", uris)
        self.assertNotIn("binary-", uris)
        self.assertNotIn("/off/", uris)
        self.assertNotIn("/f/", uris)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    SCRIPT = sys.argv.pop(1)
    unittest.main()
