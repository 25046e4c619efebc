#!/usr/bin/env python3
"""Runs the test program of the Windows libraries under Wine against a mosquitto of its own on
127.0.0.1 with a TLS listener: a CA made here signs the broker's certificate, a second CA signs
nothing the broker has. Everything made is removed at the end. The program's exit status is
this script's.

usage: windows_libraries_under_wine.py PROGRAM.exe [gtest options]
"""
import getpass
import os
import socket
import subprocess
import sys
import tempfile
import time

from wine_prefix import WinePrefix

MOSQUITTO = os.environ.get("MOSQUITTO", "mosquitto")


def make_certificates(tmp):
    """A CA and the broker's certificate for 127.0.0.1 it signs; another CA."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, cwd=tmp)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for ca in ("ca", "other-ca"):
        run("req", "-x509", *ec, "-keyout", ca + ".key", "-out", ca + ".crt", "-days", "2",
            "-subj", "/CN=qvr test authority " + ca)
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(tmp, "san.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "san.cnf")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_broker(tmp):
    """A mosquitto listening with TLS on a free port of 127.0.0.1: (process, port)."""
    for _ in range(10):
        port = free_port()
        conf = os.path.join(tmp, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("per_listener_settings false\npersistence false\nuser %s\n"
                    "log_dest file %s\nallow_anonymous true\n"
                    "listener %d 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s\n"
                    % (getpass.getuser(), os.path.join(tmp, "mosquitto.log"), port,
                       os.path.join(tmp, "ca.crt"), os.path.join(tmp, "server.crt"),
                       os.path.join(tmp, "server.key")))
        proc = subprocess.Popen([MOSQUITTO, "-c", conf], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return proc, port
            except OSError:
                time.sleep(0.05)
        proc.kill()
        proc.wait()
    raise RuntimeError("mosquitto did not start")


def windows_path(path):
    """The path of a Linux file as a program in the prefix names it (Wine's drive Z: is /)."""
    return "Z:" + path.replace("/", "\\")


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    if not os.path.isfile(sys.argv[1]):
        print("windows_libraries_under_wine: no program " + sys.argv[1], file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="qvr-wine-libraries-") as tmp:
        make_certificates(tmp)
        broker, port = start_broker(tmp)
        try:
            with WinePrefix() as prefix:
                env = dict(prefix.env, QVR_TEST_BROKER_PORT=str(port),
                           QVR_TEST_CA_FILE=windows_path(os.path.join(tmp, "ca.crt")),
                           QVR_TEST_OTHER_CA_FILE=windows_path(os.path.join(tmp, "other-ca.crt")))
                result = subprocess.run(prefix.command(*sys.argv[1:]), env=env, timeout=240,
                                        stdout=subprocess.PIPE, text=True, errors="replace")
        finally:
            broker.kill()
            broker.wait()
            try:
                with open(os.path.join(tmp, "mosquitto.log"), errors="replace") as f:
                    broker_log = f.read()
            except OSError:
                broker_log = "(none)"
    sys.stdout.write(result.stdout)
    # Wine's own failures (a program or DLL that cannot be loaded) may still exit 0: the
    # test program must have run to its summary.
    if "[  PASSED  ]" not in result.stdout:
        print("windows_libraries_under_wine: the test program did not run to its end",
              file=sys.stderr)
        result.returncode = result.returncode or 1
    if result.returncode != 0:
        print("--- mosquitto's log ---\n" + broker_log, file=sys.stderr)
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
