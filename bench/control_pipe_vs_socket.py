"""The round trip of a send request through the control channel: the Unix socket of the Linux
runner and the named pipe of qvrhost.exe under Wine, in the same run, each against qvr-rtu-sim
on its own pseudo-terminal; and a bare pipe echo under Wine, which is what Wine's pipes cost
without the runner. Prints the three medians, the ratio of pipe to socket and whether it is
within the goal (at most 3 times the socket's), with the date, the cores and the load.

    control_pipe_vs_socket.py NATIVE_BUILD WINDOWS_BUILD [COUNT]

NATIVE_BUILD holds bin/qvrhost, bin/qvr-rtu-sim and bench/control_round_trip (the bench
preset's build); WINDOWS_BUILD the windows preset's, with bin/qvrhost.exe,
bin/control_round_trip.exe and bin/pipe_line_client.exe. Exit 0 when it ran (the goal met or
NOT MET, as the other benchmarks' goals), 2 when something could not run."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "wine"))
from qvr_e2e import Process  # noqa: E402
from wine_prefix import WinePrefix  # noqa: E402

GOAL = 3.0
PIPE = "\\\\.\\pipe\\qvrhost"
REQUEST = '{"request":"send","rtu":7,"phone":"77","param":1}'
CONFIG = """
[host]
tick_ms = 50
reply_timeout = 10

[[port]]
number = 1
device = "{line}"

[[channel]]
name = "direct"
port = 1
param = "SLEEP:30,ACTIVE:0,CMD:3"

[[rtu]]
id = 7
address = 0x0107
callset = "GPRS_SERIAL(COM1)"
"""


def median_of(output):
    fields = dict(f.split("=") for f in output.split())
    return float(fields["median_us"])


def run_client(args, env=None):
    r = subprocess.run(args, env=env, capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        raise RuntimeError("%s: %s" % (args[0], r.stderr.strip()))
    return median_of(r.stdout)


def linux_socket(native, tmp, count):
    line = os.path.join(tmp, "native-line.tty")
    sim = Process([os.path.join(native, "bin", "qvr-rtu-sim"), "--link", line,
                   "--rtu", "7:0x0107:77"])
    host = None
    try:
        sim.wait_for_line("READY", timeout=10)
        config = os.path.join(tmp, "native.toml")
        with open(config, "w") as f:
            f.write(CONFIG.format(line=line))
        sock = os.path.join(tmp, "control.sock")
        host = Process([os.path.join(native, "bin", "qvrhost"), "--config", config, "--quiet",
                        "--control", sock, "--plugins", os.path.join(native, "plugins")])
        if host.wait_for_line("control socket " + sock, "stderr", timeout=20) is None:
            raise RuntimeError("the native runner did not start:\n" + host.dump())
        return run_client([os.path.join(native, "bench", "control_round_trip"), sock,
                           str(count), REQUEST])
    finally:
        for p in (host, sim):
            if p is not None and p.proc.poll() is None:
                p.terminate(signal.SIGKILL)


def wine_pipe(windows, tmp, count):
    bin_dir = os.path.join(windows, "bin")
    client = os.path.join(bin_dir, "control_round_trip.exe")
    with WinePrefix() as prefix:
        echo = Process(prefix.command(os.path.join(bin_dir, "pipe_line_client.exe"), "--echo",
                                      "\\\\.\\pipe\\qvr-echo"), env=prefix.env)
        try:
            echo.wait_for_line("ECHOING", timeout=30)
            bare = run_client(prefix.command(client, "\\\\.\\pipe\\qvr-echo", str(count),
                                             REQUEST), env=prefix.env)
        finally:
            echo.terminate(signal.SIGKILL)
        line = os.path.join(tmp, "wine-line.tty")
        sim = Process([os.path.join(windows, "native", "bin", "qvr-rtu-sim"), "--link", line,
                       "--rtu", "7:0x0107:77"])
        host = None
        try:
            sim.wait_for_line("READY", timeout=10)
            prefix.map_com_port(5, line)
            config = os.path.join(tmp, "wine.toml")
            with open(config, "w") as f:
                f.write(CONFIG.format(line="COM5"))
            host = Process(prefix.command(os.path.join(bin_dir, "qvrhost.exe"), "--config",
                                          config, "--quiet"), env=prefix.env)
            if host.wait_for_line("control pipe " + PIPE, "stderr", timeout=30) is None:
                raise RuntimeError("qvrhost.exe did not start:\n" + host.dump())
            # Once before timing: the first client of a fresh prefix pays for loading.
            run_client(prefix.command(client, PIPE, "5", REQUEST), env=prefix.env)
            runner = run_client(prefix.command(client, PIPE, str(count), REQUEST),
                                env=prefix.env)
        finally:
            for p in (host, sim):
                if p is not None and p.proc.poll() is None:
                    p.terminate(signal.SIGKILL)
        return runner, bare


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    native, windows = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 500
    tmp = tempfile.mkdtemp(prefix="qvr-control-bench-")
    try:
        socket_us = linux_socket(native, tmp, count)
        pipe_us, echo_us = wine_pipe(windows, tmp, count)
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        print("control round trip: could not run: %s" % e, file=sys.stderr)
        return 2
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    ratio = pipe_us / socket_us
    print("send round trip, median of %d: Linux socket %.1f us, Wine pipe %.1f us "
          "(a bare pipe echo under Wine: %.1f us)" % (count, socket_us, pipe_us, echo_us))
    print("pipe / socket: %.2fx  (goal <= %g: %s)"
          % (ratio, GOAL, "met" if ratio <= GOAL else "NOT MET"))
    print("pipe / bare pipe echo under Wine: %.2fx; bare echo / socket: %.2fx"
          % (pipe_us / echo_us, echo_us / socket_us))
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print("measured %s UTC on %d cores, load %s"
          % (time.strftime("%Y-%m-%d %H:%M", time.gmtime()), os.cpu_count(), load))
    return 0


if __name__ == "__main__":
    sys.exit(main())
