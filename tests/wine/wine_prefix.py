"""A Wine prefix of its own for one test: made in a temporary directory, COM ports linked into
it, removed at the end. Debian installs wine64 outside PATH: it is found through its package
unless QVR_WINE names it.

What a test makes is taken away again however it ends: WinePrefix.close() stops every process
of the prefix (the ones Wine starts by itself too, such as winedevice.exe) before the
directory goes, and whatever is still open at exit (a test that failed, was stopped by a
signal or ran out of time) is closed then. stop_on_signals() turns SIGTERM, SIGHUP and SIGINT
into a clean exit, and a deadline (QVR_WINE_TEST_TIMEOUT seconds, to be shorter than ctest's
TIMEOUT, which kills without a word) into a failure of the running test."""
import atexit
import os
import shutil
import signal
import subprocess
import tempfile
import time

# What is still to be taken away at exit, newest last: objects with a close() method.
_open = []


def _close_everything():
    while _open:
        _open.pop().close()


atexit.register(_close_everything)


def keep_until_exit(thing):
    """thing.close() runs at exit unless forget() was called first."""
    _open.append(thing)
    return thing


def forget(thing):
    if thing in _open:
        _open.remove(thing)


class ScratchDir:
    """A temporary directory (qvr-wine-e2e-*), removed by close() or at exit."""

    def __init__(self, prefix="qvr-wine-e2e-"):
        self.path = tempfile.mkdtemp(prefix=prefix)
        keep_until_exit(self)

    def close(self):
        forget(self)
        shutil.rmtree(self.path, ignore_errors=True)


class RunningProcesses:
    """The processes a test started (qvr_e2e.Process): killed by close() or at exit."""

    def __init__(self):
        self.procs = []
        keep_until_exit(self)

    def add(self, process):
        self.procs.append(process)
        return process

    def close(self):
        forget(self)
        # The newest first: a runner still alive once its simulator is gone would reopen its
        # port's path, which may by then name another test's pseudo-terminal.
        for p in reversed(self.procs):
            if p.proc.poll() is None:
                p.proc.kill()
                try:
                    p.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass


class Deadline(Exception):
    """The test ran out of the time QVR_WINE_TEST_TIMEOUT gives it."""


def stop_on_signals(timeout=None):
    """SIGTERM, SIGHUP and SIGINT end the program cleanly (what is open is closed at exit);
    after timeout seconds (QVR_WINE_TEST_TIMEOUT when None; none when both are unset) the
    running test fails with Deadline, and its tearDown takes away what it made."""

    def stop(signum, _frame):
        raise KeyboardInterrupt("stopped by signal %d" % signum)

    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, stop)
    if timeout is None:
        timeout = int(os.environ.get("QVR_WINE_TEST_TIMEOUT", "0") or 0)
    if timeout > 0:
        def expired(_signum, _frame):
            # Once: what follows (tearDown, the closing at exit) must not be cut short too.
            signal.signal(signal.SIGALRM, signal.SIG_IGN)
            raise Deadline("no end after %d s" % timeout)

        signal.signal(signal.SIGALRM, expired)
        signal.alarm(timeout)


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


def processes_of_prefix(path):
    """The ids of the processes whose environment names this prefix: the programs, the
    wineserver and what Wine started by itself (services.exe, winedevice.exe, ...)."""
    marker = ("WINEPREFIX=" + path).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if marker in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue  # gone, or not ours to look at
    return found


class WinePrefix:
    def __init__(self):
        self.wine = os.environ.get("QVR_WINE") or find_wine_tool("wine64")
        if not self.wine:
            raise RuntimeError("wine64 not found (install the wine64 package)")
        self.wineserver = find_wine_tool("wineserver64") or find_wine_tool("wineserver")
        self.path = tempfile.mkdtemp(prefix="qvr-wine-")
        keep_until_exit(self)
        # Wine keeps its server's socket directory under TMPDIR: inside the prefix, it goes
        # with it.
        tmp = os.path.join(self.path, "tmp")
        os.mkdir(tmp)
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", TMPDIR=tmp)
        # Set up first, so that its messages stay out of the program's output. On a busy
        # machine wineboot can give up before the prefix is whole: try again until the
        # registry and the system's own DLLs are there (a prefix without kernel32.dll starts
        # no program: "could not load kernel32.dll").
        for _ in range(3):
            done = subprocess.run([self.wine, "wineboot", "--init"], env=self.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  check=False)
            if done.returncode == 0 and self._whole():
                break
            self._stop_processes()

    def _whole(self):
        """True once the prefix holds its registry and kernel32.dll, each with content."""
        for part in (("system.reg",), ("drive_c", "windows", "system32", "kernel32.dll")):
            path = os.path.join(self.path, *part)
            if not os.path.exists(path) or os.path.getsize(path) == 0:
                return False
        return True

    def map_com_port(self, number, device):
        """COMn of the prefix becomes the Linux device (a pseudo-terminal's slave)."""
        link = os.path.join(self.path, "dosdevices", "com%d" % number)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(device, link)

    def command(self, program, *args):
        return [self.wine, program, *args]

    def _stop_processes(self):
        """The wineserver is asked to end every process of the prefix and waited for; what
        is left after that (a process that was being started, one without a server) is
        killed."""
        if self.wineserver:
            for args in (["-k"], ["-w"]):
                try:
                    subprocess.run([self.wineserver, *args], env=self.env,
                                   stderr=subprocess.DEVNULL, check=False, timeout=30)
                except subprocess.TimeoutExpired:
                    pass
        for _ in range(50):
            left = processes_of_prefix(self.path)
            if not left:
                return
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.1)

    def close(self):
        forget(self)
        self._stop_processes()
        shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
