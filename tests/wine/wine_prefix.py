"""A Wine prefix of its own for one test: made in a temporary directory, COM ports linked into
it, removed at the end. Debian installs wine64 outside PATH: it is found through its package
unless QVR_WINE names it."""
import os
import shutil
import subprocess
import tempfile


def find_wine_tool(name):
    found = shutil.which(name)
    if found:
        return found
    try:
        listing = subprocess.run(["dpkg", "-L", "wine64"], capture_output=True, text=True,
                                 check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    for line in listing.splitlines():
        if line.endswith("/" + name) and os.access(line, os.X_OK):
            return line
    return None


class WinePrefix:
    def __init__(self):
        self.wine = os.environ.get("QVR_WINE") or find_wine_tool("wine64")
        if not self.wine:
            raise RuntimeError("wine64 not found (install the wine64 package)")
        self.wineserver = find_wine_tool("wineserver64") or find_wine_tool("wineserver")
        self.path = tempfile.mkdtemp(prefix="qvr-wine-")
        # Wine keeps its server's socket directory under TMPDIR: inside the prefix, it goes
        # with it.
        tmp = os.path.join(self.path, "tmp")
        os.mkdir(tmp)
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", TMPDIR=tmp)
        # Set up first, so that its messages stay out of the program's output. On a busy
        # machine wineboot can give up before the prefix is whole: try again until the
        # registry is there.
        for _ in range(3):
            done = subprocess.run([self.wine, "wineboot", "--init"], env=self.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  check=False)
            registry = os.path.join(self.path, "system.reg")
            if done.returncode == 0 and os.path.exists(registry) and os.path.getsize(registry):
                break
            self._stop_server()

    def map_com_port(self, number, device):
        """COMn of the prefix becomes the Linux device (a pseudo-terminal's slave)."""
        link = os.path.join(self.path, "dosdevices", "com%d" % number)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(device, link)

    def command(self, program, *args):
        return [self.wine, program, *args]

    def _stop_server(self):
        if self.wineserver:
            subprocess.run([self.wineserver, "-k"], env=self.env, stderr=subprocess.DEVNULL,
                           check=False)
            subprocess.run([self.wineserver, "-w"], env=self.env, stderr=subprocess.DEVNULL,
                           check=False)

    def close(self):
        self._stop_server()
        shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
