#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Tolvane's benchmarks, in one run, against the device simulator on 127.0.0.1.

    bench.py BUILD_DIR [--quick] [--no-write] [--spin-sim] [--only SECTION,...]

Measures send pacing, the highest request rate, receive time-out accuracy,
CPU and memory at rest and at work, start-up time, and the same figures for
the tools people use instead (a plain python3 poll loop on Debian's
/usr/bin/python3, a plain C loop, packetsender, check_tcp); then half a minute
each against a device that accepts and resets, or closes, every connection at
once, the window's wake-ups with Connect unticked, the cost of a list's
line at 1,000 and 1,000,000 lines, and the memory of every list filled to its
bound. At 1 ms also the window with a screen reader's share of the
accessibility bus: bench/atspi_listener.py listening in a D-Bus session of
the run's own, with Receive focused and not. Where the programs are there,
also the cost of recording (tolvane --record) at 500 ms and at 1 ms, the
headless probe of 1,000 links with a real Prometheus scraping it every
second, and the probe of 100 links at 10 ms and of 10,000 at 1 s beside the
plain C loop of as many links in one process (bench/cfleet.c).

Every loop is measured the same way, from outside: the CPU time and the
times run of all its threads (/proc/PID/task/*/schedstat) and, for a window,
of the X server of its own that each of its runs has (an Xvfb started for
the run), over one steady window from a second after it connected, and the
replies the simulator sent in that window. At 1 ms, 10 ms and 500 ms the
window, its X server, the C loop, the python loop, the client and timer
with no window (bench/floor.cpp) and the terminal (the python loop printing
each reply's dated line into xterm, with xterm and its X server) run turn
about, three rounds, and each figure is the median of the rounds with their
range; a table puts them side by side. Start-up is timed from the program's
exec to its window mapped, as a client of the X server sees it
(bench/mapwatch.c). Prints the tables and writes them into bench/RESULTS.md
between the generated-results markers; the rest of that file is left as it is.
--quick shortens every run, for trying things out; its figures are not written.
--spin-sim runs the simulator with --spin: exact stamps, on a machine with a
core to spare.
--only runs just the sections named, among defaults, 1ms, a11y, 10ms,
recording, probe, fleet, reloads, idle, timeouts, growth, startup, peers,
storms, lists and lists-bound (a11y alone runs the accessibility runs in rounds of their own,
with the window's plain run); its figures are not written.
Each target is reported as met or not; the exit status does not depend on it.
"""
import datetime
import gc
import json
import os
import platform
import re
import resource
import shutil
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "RESULTS.md")
BEGIN, END = "<!-- results:begin -->", "<!-- results:end -->"
CHECK_TCP = "/usr/lib/nagios/plugins/check_tcp"
ECHO = ["--answer", "echo", "--crlf"]


def now_us():
    return time.monotonic_ns() // 1000


# Debian's interpreter, whatever python3 comes first on PATH: another one may
# start several times slower, and the loop is meant as what a user of this
# system writes and runs.
PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def thread_stats(pid):
    """tid -> (CPU time in ns, times run) of each thread a process has now,
    from /proc/PID/task/*/schedstat."""
    stats = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return stats
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                fields = f.read().split()
        except OSError:
            continue
        stats[tid] = (int(fields[0]), int(fields[2]))
    return stats


class Window:
    """The CPU time and wake-ups (times run) of all a process's threads between
    two moments. A thread that ends between them counts one wake-up, its last,
    and the CPU it took after the first moment is lost (a few µs)."""

    def __init__(self, pid):
        self.pid = pid
        self.before = thread_stats(pid)

    def end(self):
        after = thread_stats(self.pid)
        self.cpu_ns = sum(v[0] - self.before.get(t, (0, 0))[0] for t, v in after.items())
        self.ended = sum(1 for t in self.before if t not in after)
        self.wakeups = sum(v[1] - self.before.get(t, (0, 0))[1] for t, v in after.items()) + self.ended
        return self


def task_stats(pid):
    """CPU time (ns) and times run, summed over the threads a process has now."""
    stats = thread_stats(pid).values()
    return sum(v[0] for v in stats), sum(v[1] for v in stats)


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def process_named(root, name, timeout=10.0):
    """The process called name among root and its descendants (a wrapper such
    as dbus-run-session starts the program measured as its child)."""
    give_up = time.monotonic() + timeout
    while time.monotonic() < give_up:
        todo, seen = [root], []
        while todo:
            pid = todo.pop()
            seen.append(pid)
            try:
                with open("/proc/%d/comm" % pid) as f:
                    if f.read().strip() == name[:15]:
                        return pid
                with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                    todo += [int(c) for c in f.read().split()]
            except OSError:
                pass
        time.sleep(0.02)
    return None


def descendants(root):
    """(pid, name) of root and every process under it now."""
    todo, found = [root], []
    while todo:
        pid = todo.pop()
        try:
            with open("/proc/%d/comm" % pid) as f:
                found.append((pid, f.read().strip()))
            for tid in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found


def program_name(pid, comm):
    """The name a process was started by (comm is cut at 15 characters)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return os.path.basename(f.read().split(b"\0")[0].decode()) or comm
    except (OSError, UnicodeDecodeError):
        return comm


def wait_for_lines(path, event, count, timeout):
    """Waits until a log holds count lines of an event; whether it did."""
    give_up = time.monotonic() + timeout
    key = '"event":"%s"' % event
    while time.monotonic() < give_up:
        try:
            with open(path) as f:
                if sum(1 for line in f if key in line) >= count:
                    return True
        except OSError:
            pass
        time.sleep(0.02)
    return False


def spread(values, fmt="%.0f"):
    """The median of rounds, and their range beside it."""
    if not values:
        return "not measured"
    return (fmt + " (" + fmt + "–" + fmt + ")") % (statistics.median(values), min(values), max(values))


class Sim:
    """The device simulator as a child process, with its log in a file."""

    # A simulator that spins (--spin) stamps requests more exactly, but takes
    # a whole core, which on a machine with few real cores holds back the
    # very programs being measured. Off unless asked for.
    spin = False

    def __init__(self, build, args, tmp):
        self.log_path = os.path.join(tmp, "devsim-%d.log" % now_us())
        spin = ["--spin"] if Sim.spin else []
        self.p = subprocess.Popen(
            [os.path.join(build, "tools", "tolvane-devsim"), "--port", "0", "--log", self.log_path] + spin + args,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        first = json.loads(self.p.stdout.readline())
        self.port = first["listening"]["port"]
        self.origin_us = first.get("origin_us", 0)

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        out, _ = self.p.communicate(timeout=10)
        for line in out.splitlines():
            if line.startswith('{"summary"'):
                return json.loads(line)["summary"]
        return {}

    def log(self):
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.startswith("{")]

    def count(self, log, event, t0_us, t1_us):
        """Events of a kind between two CLOCK_MONOTONIC times."""
        a, b = t0_us - self.origin_us, t1_us - self.origin_us
        return sum(1 for e in log if e["event"] == event and a <= e["t_us"] < b)


LISTENER = os.path.join(HERE, "atspi_listener.py")
A11Y_BUS_SERVICE = "/usr/share/dbus-1/services/org.a11y.Bus.service"


def a11y_missing():
    """Why a listener cannot run on the accessibility bus here; None when it can."""
    if not shutil.which("dbus-run-session"):
        return "no dbus-run-session (dbus)"
    if not os.path.exists(A11Y_BUS_SERVICE):
        return "no accessibility bus (at-spi2-core)"
    r = subprocess.run([PYTHON, "-c", "import pyatspi"], capture_output=True)
    if r.returncode != 0:
        return "%s has no pyatspi (python3-pyatspi)" % PYTHON
    return None


class ListenerFailed(RuntimeError):
    pass


class ListenerRun:
    """One run of the window in a D-Bus session of its own, with the
    accessibility bus and bench/atspi_listener.py listening on it as a screen
    reader does (and, with focus, having moved the focus to Receive). Counts,
    over the steady window, the listener's CPU, that of the session's other
    processes (dbus-run-session, the session's and the accessibility bus's
    dbus-daemon, at-spi-bus-launcher, at-spi2-registryd) and the events the
    listener heard."""

    MARGIN_S = 2.0  # the harness runs this much longer, for the listener to get ready

    def __init__(self, tmp, focus):
        self.focus = focus
        stamp = now_us()
        self.status = os.path.join(tmp, "listener-%d.jsonl" % stamp)
        # The session's own XDG_RUNTIME_DIR, which the accessibility bus's
        # socket lies in: the bus's processes are started by D-Bus activation
        # and are not children of the session (their parent is init), so they
        # are found by it in their environment.
        self.runtime = os.path.join(tmp, "runtime-%d" % stamp)
        os.makedirs(self.runtime, mode=0o700)
        self.root = self.harness = None

    def stop(self, root):
        """Ends the session's processes, when its run failed: killing
        dbus-run-session leaves its bus and the listener running."""
        self.root = root
        for pid, _ in self.session_processes() + ([(self.harness, "")] if self.harness else []):
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass

    def environment(self, env):
        return dict(env, XDG_RUNTIME_DIR=self.runtime)

    def session_processes(self):
        """(pid, name) of every process of the session but the window: under
        its root, or with the session's XDG_RUNTIME_DIR."""
        mine = ("XDG_RUNTIME_DIR=" + self.runtime).encode()
        procs = dict(descendants(self.root))
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in procs:
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if mine not in f.read().split(b"\0"):
                        continue
                with open("/proc/%s/comm" % entry) as f:
                    procs[int(entry)] = f.read().strip()
            except OSError:
                pass
        procs.pop(self.harness, None)
        return sorted(procs.items())

    def command(self, make_cmd):
        def make(port, t):
            return (["dbus-run-session", "--", PYTHON, LISTENER, "--status", self.status]
                    + (["--focus"] if self.focus else []) + ["--"] + make_cmd(port, t + self.MARGIN_S))
        return make

    def lines(self):
        try:
            with open(self.status) as f:
                return [json.loads(line) for line in f if line.startswith("{")]
        except (OSError, ValueError):
            return []

    def ready(self, root, harness, timeout):
        self.root, self.harness = root, harness
        give_up = time.monotonic() + timeout
        while time.monotonic() < give_up:
            for line in self.lines():
                if "ready" in line:
                    if not line["ready"]:
                        raise ListenerFailed(line.get("why", "the listener gave up"))
                    self.focus_on = line.get("focus_on")
                    return
            time.sleep(0.05)
        raise ListenerFailed("the listener was not ready in %d s" % timeout)

    def begin(self):
        procs = self.session_processes()
        listener = [pid for pid, name in procs if name == "python3"]
        if len(listener) != 1:
            raise ListenerFailed("no listener among the session's processes")
        self.listener = listener[0]
        self.bus_names = sorted({program_name(pid, name) for pid, name in procs if pid != self.listener})
        self.listener_win = Window(self.listener)
        self.bus_wins = [Window(pid) for pid, _ in procs if pid != self.listener]
        os.kill(self.listener, signal.SIGUSR1)

    def end(self):
        self.listener_win.end()
        for w in self.bus_wins:
            w.end()
        os.kill(self.listener, signal.SIGUSR1)

    def figures(self, replies):
        marks = {line["mark"]: line["counts"] for line in self.lines() if "mark" in line}
        if 1 not in marks or 2 not in marks:
            raise ListenerFailed("the listener did not mark the window")
        heard = {k: v - marks[1].get(k, 0) for k, v in marks[2].items() if v - marks[1].get(k, 0)}
        listener_s = self.listener_win.cpu_ns / 1e9
        bus_s = sum(w.cpu_ns for w in self.bus_wins) / 1e9
        n = max(1, replies)
        return {"listener_cycle_us": listener_s / n * 1e6, "bus_cycle_us": bus_s / n * 1e6, "heard": heard,
                "heard_per_reply": sum(heard.values()) / n, "focus_on": self.focus_on, "bus_names": self.bus_names}


class StormDevice:
    """A device at its client limit: it accepts every connection on 127.0.0.1
    and at once closes it (a FIN) or resets it (an RST). Counts what it accepted."""

    def __init__(self, mode):
        self.mode = mode
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            if not select.select([self.sock], [], [], 0.05)[0]:
                continue
            conn, _ = self.sock.accept()
            self.accepted += 1
            if self.mode == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            conn.close()

    def stop(self):
        self.running = False
        self.thread.join(5)
        self.sock.close()
        return self.accepted


def loop(program, cmd, env=None, watch=None, x=False, tree=False):
    """How a loop is run and measured (see Bench.steady)."""
    return {"program": program, "cmd": cmd, "env": env, "watch": watch, "x": x, "tree": tree}


def run_child(cmd, env, timeout):
    """Runs a command to its end; returns (stdout, wall seconds)."""
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    try:
        out, _ = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate()
    return out, time.monotonic() - t0


class Usage:
    """CPU time of the children that end inside the block."""

    def __enter__(self):
        self.r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        return self

    def __exit__(self, *exc):
        r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.cpu = (r1.ru_utime - self.r0.ru_utime) + (r1.ru_stime - self.r0.ru_stime)
        return False


def percentile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    i = min(len(sorted_values) - 1, int(round(q * (len(sorted_values) - 1))))
    return sorted_values[i]


def pacing(log, interval_ms):
    """Deviation of the gaps between requests from the interval, per connection."""
    last = {}
    dev = []
    for e in log:
        if e["event"] != "request":
            continue
        t = e["t_us"] / 1000.0
        c = e["conn"]
        if c in last:
            dev.append(abs(t - last[c] - interval_ms))
        last[c] = t
    dev.sort()
    return {"gaps": len(dev), "median": percentile(dev, 0.5), "p99": percentile(dev, 0.99),
            "max": dev[-1] if dev else float("nan")}


def pacing_of(logs, interval_ms):
    """pacing() over the logs of several runs, each with its own connections."""
    dev = []
    for log in logs:
        last = {}
        for e in log:
            if e["event"] != "request":
                continue
            t = e["t_us"] / 1000.0
            if e["conn"] in last:
                dev.append(abs(t - last[e["conn"]] - interval_ms))
            last[e["conn"]] = t
    dev.sort()
    return {"gaps": len(dev), "median": percentile(dev, 0.5), "p99": percentile(dev, 0.99),
            "max": dev[-1] if dev else float("nan")}


def per_round(a, b, key):
    """a's figure over b's, round by round (the two taken turn about)."""
    return [x[key] / y[key] for x, y in zip(a, b) if y[key]]


def ratio_of(a, b, key):
    """The median of a ÷ b over the rounds, as text."""
    r = per_round(a, b, key)
    return "%.2f×" % statistics.median(r) if r else ""


def rate(log):
    """Replies per second between the first and the last request."""
    req = [e["t_us"] for e in log if e["event"] == "request"]
    rep = [e["t_us"] for e in log if e["event"] == "reply"]
    if len(req) < 2:
        return 0.0
    span = (req[-1] - req[0]) / 1e6
    answered = sum(1 for t in rep if t < req[-1])
    return answered / span


def timeout_errors(log, timeout_ms):
    """The last request of a connection (its reply dropped) to the next connection, less
    the time-out; leaving out reconnects the pacing of attempts held back (a connection
    less than a second after the one before)."""
    errs = []
    pending = None
    last_conn = None
    for e in log:
        if e["event"] == "request":
            pending = e["t_us"]
        elif e["event"] == "connection":
            paced = last_conn is not None and e["t_us"] - last_conn < 1010000
            if pending is not None and not paced:
                errs.append((e["t_us"] - pending) / 1000.0 - timeout_ms)
            pending = None
            last_conn = e["t_us"]
    return errs


class Bench:
    def __init__(self, build, quick):
        self.build = os.path.abspath(build)
        self.quick = quick
        self.harness = os.path.join(self.build, "bench", "tolvane-harness")
        self.cloop = os.path.join(self.build, "bench", "tolvane-cloop")
        self.floor = os.path.join(self.build, "bench", "tolvane-floor")
        self.cfleet = os.path.join(self.build, "bench", "tolvane-cfleet")
        self.mapwatch = os.path.join(self.build, "bench", "tolvane-mapwatch")
        self.tolvane = next((path for path in (os.path.join(self.build, rel) for rel in ("ui/tolvane", "tolvane"))
                             if os.access(path, os.X_OK)), os.path.join(self.build, "ui", "tolvane"))
        self.loop_runs = {}  # interval -> the loops' rounds, for the table of every loop side by side
        self.tables = []    # tables of their own, before the rows
        self.rounds_n = 3
        self.tmp = tempfile.mkdtemp(prefix="tolvane-bench-")
        self.env = dict(os.environ)
        self.xvfb = None
        self.cycle_cpu_us = float("nan")  # the window's at 1 ms, for the one-shot peers' rows
        self.rows = []      # (section, figure, tolvane, peer, ratio / note)
        self.targets = []   # (target, measured, met)

    def scale(self, seconds):
        return max(2.0, seconds / 6.0) if self.quick else seconds

    def scale_window(self, seconds, quick_seconds):
        return quick_seconds if self.quick else seconds

    # --- display -----------------------------------------------------------
    def start_display(self):
        self.xvfb, self.env["DISPLAY"] = private_display()
        self.env["QT_QPA_PLATFORM"] = "xcb"

    def stop_display(self):
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait(timeout=10)

    # --- runs ----------------------------------------------------------------
    def harness_run(self, sim_args, harness_args, seconds, env=None, wrap=()):
        sim = Sim(self.build, sim_args, self.tmp)
        cmd = list(wrap) + [self.harness, "--port", str(sim.port), "--seconds", str(seconds)] + harness_args
        with Usage() as u:
            out, wall = run_child(cmd, env or self.env, seconds + 60)
        sim.stop()
        figures = json.loads(out.strip().splitlines()[-1])
        figures["wall_s"] = wall
        figures["child_cpu_s"] = u.cpu
        return figures, sim.log()

    def one_shot(self, make_cmd, runs, env=None):
        """A tool that makes one new connection per request: wall and CPU per run."""
        sim = Sim(self.build, ["--answer", "echo", "--crlf"], self.tmp)
        walls, cpus = [], []
        for _ in range(runs):
            with Usage() as u:
                _, wall = run_child(make_cmd(sim.port), env or self.env, 30)
            walls.append(wall)
            cpus.append(u.cpu)
        return {"wall_ms": statistics.median(walls) * 1000, "cpu_ms": statistics.median(cpus) * 1000,
                "answered": sim.stop().get("replies", 0), "runs": runs}

    # --- the figures ---------------------------------------------------------
    def add(self, section, figure, ours, peer="", note=""):
        self.rows.append((section, figure, ours, peer, note))
        print("  %s: %s: %s %s" % (section, figure, ours, peer), file=sys.stderr, flush=True)

    def target(self, text, measured, met):
        self.targets.append((text, measured, met))

    def run(self, only=None):
        """The sections named in only (all when None), in the usual order."""
        want = lambda name: only is None or name in only  # noqa: E731
        self.start_display()
        try:
            # Start-up first, while this process is small: the runs after it
            # keep their logs, and a collection of a large heap between the
            # clock's reading and the child's start would be counted as the
            # window's.
            if want("startup"):
                self.run_startup()
            if want("defaults"):
                self.run_cost_defaults()
            if want("1ms"):
                self.run_cost_1ms(a11y=want("a11y"))
            elif want("a11y"):
                self.run_a11y()
            if want("10ms"):
                self.run_cost_10ms()
            self.loops_table()
            if want("recording"):
                self.run_recording()
            if want("probe"):
                self.run_probe()
            if want("fleet"):
                self.run_fleet()
            if want("reloads"):
                self.run_reloads()
            # The window at rest counts its wake-ups on an X server of its own
            # while the runs that follow go on: a count of wake-ups does not
            # suffer from a busy machine. It starts counting after the thread
            # pool has let its idle threads go (30 s), so that the count is of
            # the state the window stays in.
            idle, idler = {}, None
            if want("idle"):
                idler = threading.Thread(target=self.idle,
                                         args=(self.scale_window(32, 3), self.scale_window(60, 10), idle))
                idler.start()
            if want("timeouts"):
                self.run_timeouts()
            if want("growth"):
                self.run_growth(ECHO)
            if want("peers"):
                self.run_one_shot_peers()
            if want("storms"):
                self.run_storms()
            if idler:
                idler.join()
                self.idle_rows(idle)
            if want("lists"):
                self.run_lists()
            if want("lists-bound"):
                self.run_lists_bound()
        finally:
            self.stop_display()
            shutil.rmtree(self.tmp, ignore_errors=True)

    # --- steady windows --------------------------------------------------------
    def steady(self, program, make_cmd, window_s, env=None, sim_args=None, settle_s=1.0, until_stopped=False,
               watch=None, x=False, tree=False):
        """Runs a loop against the simulator and counts its CPU, its wake-ups and
        the replies the simulator sent over one steady window: from settle_s
        after the connection was made, for window_s. make_cmd(port, seconds)
        gives the command, which must run at least that long after connecting.
        program is the name of the process measured (it may be a child of the
        command). x: the run has a private X server of its own (Xvfb), whose
        CPU is counted over the same window. tree: the command's own process
        is counted beside the program (a terminal and the loop it runs).
        until_stopped: the program runs until it is sent SIGTERM, after the window.
        watch: what else the run counts (a ListenerRun): it is ready before
        the settling starts, and counts over the same window."""
        if watch:
            make_cmd = watch.command(make_cmd)
            env = watch.environment(env or self.env)
        env = env or self.env
        xvfb = None
        if x:
            xvfb, display = private_display()
            env = dict(env, DISPLAY=display)
        try:
            return self.steady_on(program, make_cmd, window_s, env, sim_args, settle_s, until_stopped, watch,
                                  xvfb.pid if xvfb else None, tree)
        finally:
            if xvfb:
                xvfb.terminate()
                xvfb.wait(timeout=10)

    def steady_on(self, program, make_cmd, window_s, env, sim_args, settle_s, until_stopped, watch, xpid, tree):
        sim = Sim(self.build, sim_args or ECHO, self.tmp)
        p = subprocess.Popen(make_cmd(sim.port, settle_s + window_s + 1.5), stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=env, text=True)
        try:
            if not wait_for_lines(sim.log_path, "connection", 1, 30):
                # Under a listener, a session that did not start the window
                # is that run's failure, not the whole benchmark's.
                raise (ListenerFailed if watch else RuntimeError)("%s did not connect" % program)
            pid = process_named(p.pid, program)
            if pid is None:
                raise (ListenerFailed if watch else RuntimeError)("no process %s" % program)
            if watch:
                watch.ready(p.pid, pid, 20)
            time.sleep(settle_s)
            if watch:
                watch.begin()
            wins = [Window(pid)] + ([Window(p.pid)] if tree and p.pid != pid else [])
            x0, t0 = task_stats(xpid)[0] if xpid else 0, now_us()
            time.sleep(window_s)
            for w in wins:
                w.end()
            win = wins[0]
            x1, t1 = task_stats(xpid)[0] if xpid else 0, now_us()
            if watch:
                watch.end()
            rss = rss_kb(pid)
            if until_stopped:
                p.terminate()
                try:
                    out, _ = p.communicate(timeout=15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    out, _ = p.communicate()
            else:
                out, _ = p.communicate(timeout=window_s + 60)
        except BaseException:
            if watch:
                watch.stop(p.pid)
            p.kill()
            p.wait()
            sim.stop()
            raise
        sim.stop()
        log = sim.log()
        window = (t1 - t0) / 1e6
        replies = sim.count(log, "reply", t0, t1)
        lines = out.strip().splitlines()
        d = {"cpu_s": sum(w.cpu_ns for w in wins) / 1e9, "wakeups": sum(w.wakeups for w in wins),
             "x_cpu_s": (x1 - x0) / 1e9, "window_s": window, "replies": replies, "rss_kb": rss, "log": log,
             "out": last_json(lines)}
        d["cycle_us"] = d["cpu_s"] / max(1, replies) * 1e6
        d["x_cycle_us"] = d["x_cpu_s"] / max(1, replies) * 1e6
        d["with_x_cycle_us"] = d["cycle_us"] + d["x_cycle_us"]
        d["ms_per_s"] = d["cpu_s"] / window * 1000
        d["x_ms_per_s"] = d["x_cpu_s"] / window * 1000
        d["wakeups_per_s"] = d["wakeups"] / window
        d["rate"] = replies / window
        if watch:
            # The listener's getting ready comes out of the window's run.
            end = d["out"].get("end_us")
            if end and end < t1:
                raise ListenerFailed("the window stopped %.1f s before the measured window's end" % ((t1 - end) / 1e6))
            d.update(watch.figures(replies))
        return d

    def loops(self, interval_ms, a11y=False, round_trips=False, terminal=True):
        """The loops compared at an interval: name -> how to run it (the
        arguments of steady() beyond the command: the process measured, its
        environment, a watch, an X server of its own, the process tree)."""
        iv = [] if interval_ms == 500 else ["--interval", str(interval_ms)]
        secs = lambda t: "%.1f" % t  # noqa: E731
        peer = os.path.join(HERE, "peer_loop.py")
        loops = {
            "Tolvane": loop("tolvane-harness", lambda port, t: [self.harness, "--port", str(port), "--seconds",
                                                                secs(t)] + iv, x=True),
            "python loop": loop("python3", lambda port, t: [PYTHON, peer, str(port), str(interval_ms), secs(t)]),
            "C loop": loop("tolvane-cloop", lambda port, t: [self.cloop, str(port), str(interval_ms), secs(t)]),
        }
        # At every interval: what the window costs beyond it is the window.
        loops["floor"] = loop("tolvane-floor", lambda port, t: [self.floor, "--port", str(port), "--interval",
                                                                str(interval_ms), "--seconds", secs(t)],
                              env=dict(self.env, QT_QPA_PLATFORM="offscreen"))
        # The least a toolkit window draws for a reply: the floor with one
        # label whose text each reply sets, on an X server of its own.
        loops["least pass"] = loop("tolvane-floor", lambda port, t: [self.floor, "--port", str(port), "--interval",
                                                                     str(interval_ms), "--seconds", secs(t), "--label"],
                                   x=True)
        if terminal and shutil.which("xterm"):
            # The terminal a user would otherwise open: the python loop
            # printing each reply's dated line into xterm, on an X server of
            # its own; the python process, xterm and the server are counted.
            loops["terminal"] = loop("python3", lambda port, t: ["xterm", "-e", PYTHON, peer, str(port),
                                                                 str(interval_ms), secs(t), "--print"],
                                     x=True, tree=True)
        if round_trips:
            loops["Round trips open"] = loop("tolvane-harness", lambda port, t: [
                self.harness, "--port", str(port), "--seconds", secs(t), "--round-trips"] + iv, x=True)
        if a11y and shutil.which("dbus-run-session"):
            # The accessibility bus's socket in a folder of the run's own.
            runtime = os.path.join(self.tmp, "runtime-bus-on")
            os.makedirs(runtime, mode=0o700, exist_ok=True)
            env = dict(self.env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1", XDG_RUNTIME_DIR=runtime)
            loops["bus on"] = loop("tolvane-harness", lambda port, t: ["dbus-run-session", "--", self.harness,
                                                                       "--port", str(port), "--seconds", secs(t)]
                                   + iv, env=env, x=True)
        if a11y and not a11y_missing():
            # The window the operator works in is the active one (the private
            # X server has no window manager to make it so); the listener
            # moves the focus to Receive in one run, and leaves it where the
            # window puts it in the other.
            env = dict(self.env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
            harness = lambda port, t: [self.harness, "--port", str(port), "--seconds", secs(t),  # noqa: E731
                                       "--activate"] + iv
            for name, focus in (("listener, Receive focused", True), ("listener, Receive not focused", False)):
                loops[name] = loop("tolvane-harness", harness, env=env, x=True,
                                   watch=lambda focus=focus: ListenerRun(self.tmp, focus))
        return loops

    def rounds(self, interval_ms, window_s, **kind):
        """Every loop once a round, turn about, so that the machine's noisier
        moments fall on all of them: name -> [figures of each round]."""
        loops = self.loops(interval_ms, **kind)
        return self.rounds_of(loops, interval_ms, window_s)

    def rounds_of(self, loops, interval_ms, window_s, until_stopped=False):
        runs = {name: [] for name in loops}
        for r in range(self.rounds_n):
            # Each round starts with another loop: the first of a round can
            # fare differently from the rest.
            order = list(loops.items())
            order = order[r % len(order):] + order[:r % len(order)]
            for name, how in order:
                try:
                    d = self.steady(how["program"], how["cmd"], window_s, env=how["env"], until_stopped=until_stopped,
                                    watch=how["watch"]() if how["watch"] else None, x=how["x"], tree=how["tree"])
                except ListenerFailed as e:  # that run is missing from the rows, and says why
                    runs[name].append({"failed": str(e)})
                    print("  round %d at %d ms, %s: %s" % (r + 1, interval_ms, name, e), file=sys.stderr, flush=True)
                    continue
                runs[name].append(d)
                print("  round %d at %d ms, %s: %.1f µs a cycle, %.3f ms a second, %.1f wake-ups a second" %
                      (r + 1, interval_ms, name, d["cycle_us"], d["ms_per_s"], d["wakeups_per_s"]),
                      file=sys.stderr, flush=True)
        return runs

    def run_cost_defaults(self):
        # At the defaults (500 ms, 5000 ms): pacing, and the cost of a day's work.
        runs = self.rounds(500, self.scale_window(15, 2))
        self.loop_runs[500] = runs
        ours, py, c = runs["Tolvane"], runs["python loop"], runs["C loop"]
        p, pp = pacing_of([d["log"] for d in ours], 500), pacing_of([d["log"] for d in py], 500)
        self.pacing_rows("500 ms", p, pp)
        self.pacing_targets("500 ms", p, pp)
        n = self.rounds_n
        label = "median of %d rounds (range)" % n
        self.add("cost", "CPU per second at the defaults, %s" % label, spread([d["ms_per_s"] for d in ours], "%.3f")
                 + " ms", spread([d["ms_per_s"] for d in py], "%.3f") + " ms",
                 "%s; C loop %s ms" % (ratio_of(py, ours, "ms_per_s"), spread([d["ms_per_s"] for d in c], "%.3f")))
        if "floor" in runs:
            self.add("cost", "the same, the monitor's client and timer with no window (bench/floor.cpp)",
                     spread([d["ms_per_s"] for d in runs["floor"]], "%.3f") + " ms", "", "")
        self.add("cost", "wake-ups per second at the defaults, all threads", spread([d["wakeups_per_s"] for d in ours],
                                                                                    "%.1f"),
                 spread([d["wakeups_per_s"] for d in py], "%.1f"),
                 "C loop %s" % spread([d["wakeups_per_s"] for d in c], "%.1f"))
        self.add("cost", "its X server (an Xvfb of its own each run): CPU per second at the defaults",
                 spread([d["x_ms_per_s"] for d in ours], "%.3f") + " ms", "", "")
        self.add("cost", "RSS at the defaults", spread([d["rss_kb"] / 1024 for d in ours], "%.1f") + " MB", "", "")
        r = per_round(ours, py, "ms_per_s")
        self.target("CPU per second at the defaults at most 1.5× the python loop's", "%.2f× (%s)" %
                    (statistics.median(r), spread(r, "%.2f")), statistics.median(r) <= 1.5)
        w = [d["wakeups_per_s"] for d in ours]
        self.target("the window's wake-ups per second at the defaults (500 ms), all threads, at most 7",
                    "%.1f" % statistics.median(w), statistics.median(w) <= 7)
        rss = max(d["rss_kb"] for d in ours)
        self.target("RSS at most 40 MB at the defaults", "%.1f MB" % (rss / 1024), rss <= 40 * 1024)

    def run_cost_1ms(self, a11y=True):
        # At 1 ms: the cost of a cycle, and the rate; the accessibility runs
        # turn about with the rest.
        runs = self.rounds(1, self.scale_window(8, 1), a11y=a11y, round_trips=True)
        self.loop_runs[1] = runs
        ours, py, c = runs["Tolvane"], runs["python loop"], runs["C loop"]
        label = "median of %d rounds (range)" % self.rounds_n
        self.add("cost", "CPU per cycle at 1 ms, window shown, %s" % label,
                 spread([d["cycle_us"] for d in ours]) + " µs", spread([d["cycle_us"] for d in py]) + " µs",
                 ratio_of(py, ours, "cycle_us"))
        self.add("cost", "the same, the plain C loop (bench/cloop.c)", spread([d["cycle_us"] for d in c]) + " µs",
                 "", "Tolvane ÷ C loop %.2f×" % statistics.median(per_round(ours, c, "cycle_us")))
        if "floor" in runs:
            self.add("cost", "the same, the monitor's client and timer with no window (bench/floor.cpp)",
                     spread([d["cycle_us"] for d in runs["floor"]]) + " µs", "", "")
        self.add("cost", "its X server (an Xvfb of its own each run): CPU per cycle at 1 ms, window shown",
                 spread([d["x_cycle_us"] for d in ours]) + " µs", "", "")
        self.add("cost", "wake-ups per cycle at 1 ms, all threads",
                 spread([d["wakeups"] / max(1, d["replies"]) for d in ours], "%.2f"),
                 spread([d["wakeups"] / max(1, d["replies"]) for d in py], "%.2f"),
                 "C loop %s" % spread([d["wakeups"] / max(1, d["replies"]) for d in c], "%.2f"))
        passes = [d["out"].get("paints", 0) / max(1e-9, (d["out"]["end_us"] - d["out"]["connect_us"]) / 1e6)
                  for d in ours if d["out"]]
        self.add("cost", "drawing passes per second at 1 ms (the reply list)", spread(passes), "", "")
        self.add("cost", "RSS at 1 ms", spread([d["rss_kb"] / 1024 for d in ours], "%.1f") + " MB", "", "")
        self.add("rate", "1 ms interval: replies per second (ceiling 1000), %s" % label,
                 spread([d["rate"] for d in ours], "%.1f"), spread([d["rate"] for d in py], "%.1f"),
                 ratio_of(ours, py, "rate"))
        p, pp = pacing_of([d["log"] for d in ours], 1), pacing_of([d["log"] for d in py], 1)
        self.add("rate", "1 ms interval: p99 / worst deviation", "%.3f / %.3f ms" % (p["p99"], p["max"]),
                 "%.3f / %.3f ms" % (pp["p99"], pp["max"]), "")
        self.cycle_cpu_us = statistics.median([d["cycle_us"] for d in ours])
        rp, rc = per_round(ours, py, "cycle_us"), per_round(ours, c, "cycle_us")
        self.target("CPU per cycle at 1 ms, window shown, at most 1.0× the python loop's",
                    "%.2f× (%s)" % (statistics.median(rp), spread(rp, "%.2f")), statistics.median(rp) <= 1.0)
        self.target("CPU per cycle at 1 ms, window shown, at most 1.5× the C loop's",
                    "%.2f× (%s)" % (statistics.median(rc), spread(rc, "%.2f")), statistics.median(rc) <= 1.5)
        if passes:
            self.target("at most one drawing pass per display frame (60 a second)", "%.0f per s" %
                        statistics.median(passes), statistics.median(passes) <= 61)
        rr = per_round(py, ours, "rate")
        self.target("rate at 1 ms at least the python loop's in the same round", "%.3f× (%s)" %
                    (1 / statistics.median(rr), spread([1 / x for x in rr], "%.3f")), statistics.median(rr) <= 1.0)
        if a11y:
            self.a11y_rows(runs)
        if "Round trips open" in runs:
            rt = runs["Round trips open"]
            q = per_round(rt, ours, "cycle_us")
            self.add("cost", "CPU per cycle at 1 ms, Round trips window open", spread([d["cycle_us"] for d in rt])
                     + " µs", "", "%.2f× closed, the same rounds" % statistics.median(q))
            self.add("cost", "X server: CPU per cycle at 1 ms, Round trips window open",
                     spread([d["x_cycle_us"] for d in rt]) + " µs", "", "")
            self.target("Round trips window open at 1 ms at most 1.2× closed", "%.2f× (%s)" %
                        (statistics.median(q), spread(q, "%.2f")), statistics.median(q) <= 1.2)

    def run_cost_10ms(self):
        # At 10 ms: pacing, and the Round trips window's cost there.
        runs = self.rounds(10, self.scale_window(6, 1), round_trips=True)
        self.loop_runs[10] = runs
        ours, py = runs["Tolvane"], runs["python loop"]
        p, pp = pacing_of([d["log"] for d in ours], 10), pacing_of([d["log"] for d in py], 10)
        self.pacing_rows("10 ms", p, pp)
        self.pacing_targets("10 ms", p, pp)
        self.add("cost", "CPU per cycle at 10 ms, window shown", spread([d["cycle_us"] for d in ours]) + " µs",
                 spread([d["cycle_us"] for d in py]) + " µs", "C loop %s µs; no window (bench/floor.cpp) %s µs" %
                 (spread([d["cycle_us"] for d in runs["C loop"]]), spread([d["cycle_us"] for d in runs["floor"]])))
        rt = runs["Round trips open"]
        q = per_round(rt, ours, "cycle_us")
        self.add("cost", "CPU per cycle at 10 ms, Round trips window open", spread([d["cycle_us"] for d in rt])
                 + " µs", "", "%.2f× closed, the same rounds" % statistics.median(q))
        self.target("Round trips window open at 10 ms at most 1.2× closed", "%.2f× (%s)" %
                    (statistics.median(q), spread(q, "%.2f")), statistics.median(q) <= 1.2)

    def loops_table(self):
        """Every loop side by side at each interval measured: CPU per cycle of
        all its threads, the medians of the rounds taken turn about, and the
        window's ratios round by round; the window's targets against them."""
        ivs = [iv for iv in (1, 10, 500) if iv in self.loop_runs]
        if not ivs:
            return

        def cell(iv, name, key="cycle_us"):
            ds = [d for d in self.loop_runs[iv].get(name, []) if "failed" not in d]
            return spread([d[key] for d in ds]) if ds else "not measured"

        def ratio_cell(iv, a, akey, b, bkey):
            r = self.loop_ratios(iv, a, akey, b, bkey)
            return "%.2f× (%.2f–%.2f)" % (statistics.median(r), min(r), max(r)) if r else "not measured"

        rows = [("the window", lambda iv: cell(iv, "Tolvane")),
                ("its X server (an Xvfb of its own)", lambda iv: cell(iv, "Tolvane", "x_cycle_us")),
                ("the window with its X server", lambda iv: cell(iv, "Tolvane", "with_x_cycle_us")),
                ("the terminal: the python loop printing into xterm, with xterm and its X server",
                 lambda iv: cell(iv, "terminal", "with_x_cycle_us")),
                ("plain C loop (`bench/cloop.c`)", lambda iv: cell(iv, "C loop")),
                ("python loop (`bench/peer_loop.py`)", lambda iv: cell(iv, "python loop")),
                ("the client and timer without a window (`bench/floor.cpp`)", lambda iv: cell(iv, "floor")),
                ("the same with a window of one label whose text each reply sets (`bench/floor.cpp --label`), "
                 "with its X server", lambda iv: cell(iv, "least pass", "with_x_cycle_us")),
                ("window ÷ C loop", lambda iv: ratio_cell(iv, "Tolvane", "cycle_us", "C loop", "cycle_us")),
                ("window with its X server ÷ C loop",
                 lambda iv: ratio_cell(iv, "Tolvane", "with_x_cycle_us", "C loop", "cycle_us")),
                ("window with its X server ÷ the terminal",
                 lambda iv: ratio_cell(iv, "Tolvane", "with_x_cycle_us", "terminal", "with_x_cycle_us")),
                ("one label with its X server ÷ the terminal",
                 lambda iv: ratio_cell(iv, "least pass", "with_x_cycle_us", "terminal", "with_x_cycle_us")),
                ("one label with its X server ÷ C loop",
                 lambda iv: ratio_cell(iv, "least pass", "with_x_cycle_us", "C loop", "cycle_us"))]
        lines = ["| CPU per cycle (µs), median of %d rounds (range) | %s |" %
                 (self.rounds_n, " | ".join("%d ms" % iv for iv in ivs)),
                 "|---|" + "---|" * len(ivs)]
        for label, fn in rows:
            lines.append("| %s | %s |" % (label, " | ".join(fn(iv) for iv in ivs)))
        self.tables.append("\n".join(lines))
        for iv, against, key, bound in ((500, "terminal", "with_x_cycle_us", 1.0), (10, "C loop", "cycle_us", 2.0),
                                        (1, "C loop", "cycle_us", 1.5)):
            text = ("the window with its X server at %d ms: CPU per cycle at most %s" %
                    (iv, "the terminal's (python + xterm + X server)" if against == "terminal" else
                     "%.1f× the C loop's" % bound))
            r = self.loop_ratios(iv, "Tolvane", "with_x_cycle_us", against, key) if iv in self.loop_runs else []
            if not r:
                self.target(text, "not measured" + ("" if iv in self.loop_runs else ": no %d ms rounds" % iv), None)
                continue
            self.target(text, "%.2f× (%s)" % (statistics.median(r), spread(r, "%.2f")), statistics.median(r) <= bound)

    def loop_ratios(self, iv, a, akey, b, bkey):
        """a's figure over b's at an interval, round by round."""
        runs = self.loop_runs.get(iv, {})
        return [x[akey] / y[bkey] for x, y in zip(runs.get(a, []), runs.get(b, []))
                if "failed" not in x and "failed" not in y and y[bkey]]

    def run_a11y(self):
        """The accessibility runs alone, with the window's own run for the
        bus-on row (the whole benchmark has them in the 1 ms rounds)."""
        loops = {k: v for k, v in self.loops(1, a11y=True).items()
                 if k not in ("python loop", "C loop", "floor", "least pass", "terminal")}
        self.a11y_rows(self.rounds_of(loops, 1, self.scale_window(8, 1)))

    def a11y_rows(self, runs):
        label = "median of %d rounds (range)" % self.rounds_n
        target = "a screen reader listening, Receive focused, CPU per cycle at 1 ms at most 1.3× the same run unfocused"
        if "bus on" in runs:
            bus = runs["bus on"]
            self.add("a11y", "CPU per cycle at 1 ms, accessibility bus on, nothing listening",
                     spread([d["cycle_us"] for d in bus]) + " µs", "", "%.2f× the same rounds' bus off" %
                     statistics.median(per_round(bus, runs["Tolvane"], "cycle_us")))
        why = a11y_missing()
        if why:
            self.add("a11y", "a screen reader listening: not measured, %s" % why, "", "", "")
            self.target(target, "not measured: %s" % why, None)
            return
        on, off = runs["listener, Receive focused"], runs["listener, Receive not focused"]
        failed = [d["failed"] for d in on + off if "failed" in d]
        pairs = [(a, b) for a, b in zip(on, off) if "failed" not in a and "failed" not in b]
        if failed:
            self.add("a11y", "a screen reader listening: %d of %d runs failed: %s" % (len(failed), len(on + off),
                                                                                      failed[0]), "", "", "")
        if not pairs:
            self.target(target, "not measured: %s" % failed[0], None)
            return
        on, off = [a for a, _ in pairs], [b for _, b in pairs]
        q = per_round(on, off, "cycle_us")
        n = "%d rounds" % len(pairs) if len(pairs) != self.rounds_n else label
        self.add("a11y", "CPU per cycle at 1 ms, a screen reader listening (bench/atspi_listener.py): Receive "
                 "focused / not focused (focus on %s), %s; the window's threads only" %
                 (off[0]["focus_on"], n), "%s / %s µs" % (spread([d["cycle_us"] for d in on]),
                                                          spread([d["cycle_us"] for d in off])), "",
                 "focused ÷ not focused %.2f× (%s)" % (statistics.median(q), spread(q, "%.2f")))
        self.add("a11y", "the listener's own CPU per cycle, focused / not focused", "%s / %s µs" %
                 (spread([d["listener_cycle_us"] for d in on], "%.1f"),
                  spread([d["listener_cycle_us"] for d in off], "%.1f")), "", "")
        self.add("a11y", "the D-Bus session's CPU per cycle (%s), focused / not focused" %
                 ", ".join(on[0]["bus_names"]), "%s / %s µs" % (spread([d["bus_cycle_us"] for d in on], "%.1f"),
                                                                spread([d["bus_cycle_us"] for d in off], "%.1f")),
                 "", "")
        self.add("a11y", "X server: CPU per cycle, focused / not focused", "%s / %s µs" %
                 (spread([d["x_cycle_us"] for d in on], "%.1f"), spread([d["x_cycle_us"] for d in off], "%.1f")),
                 "", "")
        for name, ds in (("focused", on), ("not focused", off)):
            kinds = {}
            for d in ds:
                for k, v in d["heard"].items():
                    kinds[k] = kinds.get(k, 0) + v
            replies = sum(d["replies"] for d in ds)
            most = sorted(kinds.items(), key=lambda kv: -kv[1])[:6]
            self.add("a11y", "events the listener heard per reply, Receive %s" % name,
                     spread([d["heard_per_reply"] for d in ds], "%.3f"), "",
                     "; ".join("%s %.3f" % (k, v / max(1, replies)) for k, v in most) or "none")
        self.target(target, "%.2f× (%s)" % (statistics.median(q), spread(q, "%.2f")), statistics.median(q) <= 1.3)

    def run_lists_bound(self):
        """Every list of the window filled to its bound: its memory against
        the lines' text."""
        out, _ = run_child([self.harness, "--fill-lists"], self.env, 120)
        d = last_json(out.strip().splitlines())
        if not d:
            self.add("lists", "every list at its bound: the harness's run failed", "", "", "")
            self.target("RSS with every list at its bound at most the lines' text plus 32 bytes a line",
                        "the run failed", None)
            return
        grow = (d["rss_after_kb"] - d["rss_before_kb"]) * 1024
        bound = d["bytes"] + 32 * d["lines"]
        per = ", ".join("%s %s" % (k[3:], format(v["lines"], ",")) for k, v in d["lists"].items())
        self.add("lists", "every list at its bound: lines (%s), and their text with the notes stored beside them" %
                 per, "%s lines, %.1f MB" % (format(d["lines"], ","), d["bytes"] / 2**20), "",
                 "filled in %.1f s" % d["fill_s"])
        self.add("lists", "RSS with the window shown, lists empty / every list at its bound (growth)",
                 "%.1f / %.1f MB (%+.1f MB)" % (d["rss_before_kb"] / 1024, d["rss_after_kb"] / 1024, grow / 2**20), "",
                 "%.1f bytes a line over the text" % ((grow - d["bytes"]) / d["lines"]))
        self.add("lists", "RSS after half as many lines again past the bounds (%s lines kept)" %
                 format(d["lines_past"], ","), "%.1f MB" % (d["rss_past_kb"] / 1024), "", "")
        self.target("RSS with every list at its bound at most the lines' text plus 32 bytes a line",
                    "%+.1f MB against %.1f MB" % (grow / 2**20, bound / 2**20), grow <= bound)

    # --- recording, and the headless probe ---------------------------------------
    def run_recording(self):
        env = dict(self.env, QT_QPA_PLATFORM="offscreen")
        if "--record" not in help_text([self.tolvane], env):
            self.add("recording", "recording on against off: not measured, tolvane has no --record", "", "", "")
            self.target("recording at 1 ms: at most +5 µs a cycle over not recording", "tolvane has no --record",
                        None)
            return
        try:
            self.recording_rows()
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            self.add("recording", "the recording's run failed: %s" % e, "", "", "")

    def recording_rows(self):
        """The program recording (tolvane --record FILE) against not, turn
        about, each run with an X server of its own: at the defaults its CPU
        and wake-ups, at 1 ms its CPU per cycle."""
        base = [self.tolvane, "--host", "127.0.0.1", "--connect"]
        if "--no-remember" in help_text([self.tolvane], dict(self.env, QT_QPA_PLATFORM="offscreen")):
            base.insert(1, "--no-remember")  # neither the user's settings read nor the run's kept
        tmp = self.tmp

        def cmd(record, interval_ms):
            def make(port, _t):
                extra = ["--record", os.path.join(tmp, "record-%d.sqlite" % now_us())] if record else []
                iv = [] if interval_ms == 500 else ["--interval", str(interval_ms)]
                return base + ["--port", str(port)] + iv + extra
            return make
        for interval_ms, window in ((500, self.scale_window(20, 4)), (1, self.scale_window(8, 2))):
            loops = {"recording off": loop("tolvane", cmd(False, interval_ms), x=True),
                     "recording on": loop("tolvane", cmd(True, interval_ms), x=True)}
            runs = self.rounds_of(loops, interval_ms, window, until_stopped=True)
            off, on = runs["recording off"], runs["recording on"]
            extra = [a["cycle_us"] - b["cycle_us"] for a, b in zip(on, off)]
            q = per_round(on, off, "cycle_us")
            self.add("recording", "CPU per cycle at %d ms, recording off / on (tolvane --record FILE)" % interval_ms,
                     "%s / %s µs" % (spread([d["cycle_us"] for d in off]), spread([d["cycle_us"] for d in on])), "",
                     "on − off, round by round: %s µs; on ÷ off %s" % (spread(extra, "%+.1f"), spread(q, "%.2f")))
            if interval_ms == 500:
                woff, won = [d["wakeups_per_s"] for d in off], [d["wakeups_per_s"] for d in on]
                self.add("recording", "wake-ups per second at 500 ms, all threads, recording off / on",
                         "%s / %s" % (spread(woff, "%.1f"), spread(won, "%.1f")), "", "")
                self.target("recording at 500 ms: CPU at most +10 % over not recording", "%+.1f %% (%s)" %
                            ((statistics.median(q) - 1) * 100, spread([(x - 1) * 100 for x in q], "%+.1f")),
                            statistics.median(q) <= 1.10)
                self.target("recording at 500 ms: no more wake-ups than without", "%.1f against %.1f a second" %
                            (statistics.median(won), statistics.median(woff)),
                            statistics.median(won) <= statistics.median(woff))
            else:
                self.target("recording at 1 ms: at most +5 µs a cycle over not recording",
                            "%+.1f µs" % statistics.median(extra), statistics.median(extra) <= 5)

    def find_probe(self):
        for rel in ("probe/tolvane-probe", "tolvane-probe", "tools/tolvane-probe"):
            path = os.path.join(self.build, rel)
            if os.access(path, os.X_OK):
                return path
        return None

    def run_probe(self):
        """The probe of 1,000 links at 1 s with a real Prometheus scraping it
        every second: the CPU of each over the same window, the series a link
        and the size of the exposition, /metrics's time, the memory a link."""
        probe = self.find_probe()
        if not probe or "--config" not in help_text([probe], self.env):
            why = "no tolvane-probe" if not probe else "tolvane-probe has no --config"
            self.add("probe", "1,000 links × 1 s: not measured, %s" % why, "", "", "")
            return
        try:
            self.prometheus_rows(probe)
        except (RuntimeError, OSError, ValueError, subprocess.SubprocessError) as e:
            self.add("probe", "the probe's run with Prometheus failed: %s" % e, "", "", "")

    def prometheus_rows(self, probe):
        links, window = 1000, self.scale_window(20, 5)
        sim = Sim(self.build, ["--many", "--answer", "echo"], self.tmp)
        mport = free_port()
        config = os.path.join(self.tmp, "probe-prometheus.toml")
        with open(config, "w") as f:
            f.write('metrics = "127.0.0.1:%d"\n' % mport)
            for i in range(links):
                f.write('\n[[link]]\nname = "link%04d"\nhost = "127.0.0.1"\nport = %d\ninterval_ms = 1000\n' %
                        (i, sim.port))
        p = subprocess.Popen([probe, "--config", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=self.env)
        prom, d = None, {}
        try:
            if not wait_connections([sim.log_path], links, 60):
                raise RuntimeError("tolvane-probe: not every link connected")
            time.sleep(2)
            text = http_get("http://127.0.0.1:%d/metrics" % mport)[1].decode()
            d["bytes"] = len(text)
            d["series"] = sum(1 for line in text.splitlines() if line and not line.startswith("#"))
            d["link_series"] = sum(1 for line in text.splitlines() if 'link="link0000"' in line
                                   and not line.startswith("#"))
            d["get_ms"] = [http_get("http://127.0.0.1:%d/metrics" % mport)[0] for _ in range(5)]
            d["rss_kb"] = rss_kb(p.pid)
            if shutil.which("prometheus"):
                prom, pport = self.start_prometheus(mport)
                time.sleep(self.scale_window(10, 3))  # its series made, its first blocks of the head written
                wp, wq, t0 = Window(p.pid), Window(prom.pid), now_us()
                time.sleep(window)
                wp.end()
                wq.end()
                t1 = now_us()
                span = (t1 - t0) / 1e6
                d["probe_ms_s"], d["prom_ms_s"] = wp.cpu_ns / 1e6 / span, wq.cpu_ns / 1e6 / span
                d["scrape_ms"] = 1000 * prometheus_value(pport, 'scrape_duration_seconds{job="tolvane"}')
                d["scraped"] = prometheus_value(pport, 'scrape_samples_scraped{job="tolvane"}')
        finally:
            if prom:
                prom.terminate()
                try:
                    prom.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    prom.kill()
                    prom.wait()
            p.terminate()
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            sim.stop()
        every = "1,000 links × 1 s"
        self.add("probe", "%s: series a link by default, and in all (the exposition's size)" % every,
                 "%d, %s (%.0f KB)" % (d["link_series"], format(d["series"], ","), d["bytes"] / 1024), "", "")
        self.target("tolvane-probe: at most 20 series a link by default", "%d" % d["link_series"],
                    d["link_series"] <= 20)
        med = statistics.median(d["get_ms"])
        self.add("probe", "%s: /metrics served, median of %d" % (every, len(d["get_ms"])), "%.1f ms" % med, "", "")
        self.target("tolvane-probe: /metrics with 1,000 links served within 20 ms", "%.1f ms" % med, med <= 20)
        self.add("probe", "%s: RSS, and per link" % every, "%.1f MB, %.1f KB" %
                 (d["rss_kb"] / 1024, d["rss_kb"] / links), "", "")
        self.target("tolvane-probe, %s: RSS per link at most 64 KB" % every, "%.1f KB" % (d["rss_kb"] / links),
                    d["rss_kb"] / links <= 64)
        if "prom_ms_s" not in d:
            self.add("probe", "%s: Prometheus's CPU: not measured, no prometheus installed" % every, "", "", "")
            self.target("Prometheus's ingest CPU at 1,000 links × 1 s at most the probe's", "no prometheus", None)
            return
        r = d["prom_ms_s"] / d["probe_ms_s"] if d["probe_ms_s"] else float("nan")
        self.add("probe", "%s, Prometheus scraping every 1 s: CPU per second of the probe (probing and serving "
                 "/metrics) / of Prometheus (%.0f s)" % (every, window),
                 "%.1f / %.1f ms" % (d["probe_ms_s"], d["prom_ms_s"]), "",
                 "Prometheus ÷ probe %.2f×; a scrape %.1f ms, %s samples" % (r, d["scrape_ms"],
                                                                              format(int(d["scraped"]), ",")))
        self.target("Prometheus's ingest CPU at 1,000 links × 1 s at most the probe's", "%.2f× (%.1f against %.1f "
                    "ms a second)" % (r, d["prom_ms_s"], d["probe_ms_s"]), r <= 1.0)

    def start_prometheus(self, mport):
        """A real Prometheus on 127.0.0.1 with a folder of its own, scraping
        127.0.0.1:mport every second; once it has scraped it: (process, port)."""
        folder = tempfile.mkdtemp(prefix="prometheus-", dir=self.tmp)
        with open(os.path.join(folder, "prometheus.yml"), "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n"
                    "  - job_name: tolvane\n    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % mport)
        pport = free_port()
        prom = subprocess.Popen(["prometheus", "--config.file=" + os.path.join(folder, "prometheus.yml"),
                                 "--storage.tsdb.path=" + os.path.join(folder, "data"),
                                 "--web.listen-address=127.0.0.1:%d" % pport, "--log.level=warn"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=folder)
        give_up = time.monotonic() + 60
        while time.monotonic() < give_up:
            try:
                if prometheus_value(pport, 'up{job="tolvane"}') == 1:
                    return prom, pport
            except (OSError, ValueError, KeyError, IndexError):
                pass
            if prom.poll() is not None:
                break
            time.sleep(0.5)
        prom.kill()
        prom.wait()
        raise RuntimeError("Prometheus did not scrape the probe within 60 s")

    # --- the probe at fleet scale ---------------------------------------------
    FLEET_SIMS = 4  # one simulator answers about 8,000 replies a second here: four keep it off the bound

    def run_fleet(self):
        """The probe of 100 links at 10 ms and of 10,000 links at 1 s against
        simulators serving every connection (--many; four, the links dealt among
        them), beside the plain C loop of as many links from one process
        (bench/cfleet.c), turn about (probe, C, C, probe): CPU per
        link-cycle, replies a second, round trips, each link's request gaps,
        RSS per link; for 10,000 links with a recording, /metrics's time and
        size, a SIGHUP that changes 100 links (its time, and how late it made
        the sends of the links it left alone) and SIGTERM's time to the end of
        the process."""
        probe = self.find_probe()
        if not probe or not os.access(self.cfleet, os.X_OK):
            self.add("fleet", "not measured: no tolvane-probe or tolvane-cfleet in the build", "", "", "")
            return
        window = self.scale_window(10, 3)
        order = ("probe", "floor") if self.quick else ("probe", "floor", "floor", "probe")
        for links, interval in ((100, 10), (10000, 1000)):
            every = "%s links × %s" % (format(links, ","), "%d ms" % interval if interval < 1000 else "1 s")
            runs, reload = {"probe": [], "floor": []}, {}
            try:
                for kind in order:
                    runs[kind].append(self.fleet_run(kind, probe, links, interval, window))
                    d = runs[kind][-1]
                    print("  %s, %s: %.1f µs a link-cycle, %.0f replies a second" %
                          (every, kind, d["link_cycle_us"], d["rate"]), file=sys.stderr, flush=True)
                if links >= 10000:
                    # A run of its own, recording: the recorder's work is not
                    # in the rows above, which the C loop does not do.
                    reload = self.fleet_run("probe", probe, links, interval, 2.0, reload=True)
            except (RuntimeError, OSError, ValueError, subprocess.SubprocessError) as e:
                self.add("fleet", "%s: the run failed: %s" % (every, e), "", "", "")
                continue
            self.fleet_rows(every, links, interval, runs["probe"], runs["floor"], reload)
        # The same SIGHUP where the loop has time to spare, so that what the
        # reload itself holds up shows.
        label = "10,000 links (100 at 100 ms, the rest at 30 s)"
        try:
            r = self.fleet_reload_run(probe)
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            self.add("fleet", "%s: the reload run failed: %s" % (label, e), "", "", "")
            return
        self.add("fleet", "%s: SIGHUP changing 100 links, to its \"reread\" line" % label, "%.0f ms" % r["reload_ms"],
                 "", "")
        self.add("fleet", "%s: an unchanged link's send made late around the SIGHUP, most (before it)" % label,
                 "%.1f ms (%.1f ms)" % (r["late_ms"], r["steady_late_ms"]), "", "")
        self.add("fleet", "%s: replies in the second after the SIGHUP (steady rate)" % label,
                 "%d (%.0f)" % (r["replies_after"], r["rate"]), "", "")
        self.target("tolvane-probe, %s: a SIGHUP changing 100 links delays no unchanged link's send by more than "
                    "10 ms" % label, "%.1f ms" % r["late_ms"], r["late_ms"] <= 10)

    # --- the probe's memory over many reloads -----------------------------------
    def run_reloads(self):
        """The probe of 200 links with a recording and the metrics served, reloaded
        again and again (SIGHUP), each reload changing 5 links (1,000 links
        started and stopped every 200 reloads), with a scrape of /metrics
        after each: its RSS once every link has connected, halfway and after
        the reloads. The links send every 30 s, so that what their lists
        gather meanwhile does not hide what the reloads leave behind. Under
        the "fleet" rows."""
        probe = self.find_probe()
        if not probe:
            self.add("fleet", "reloads: not measured: no tolvane-probe in the build", "", "", "")
            return
        links, changed = 200, 5
        reloads = 100 if self.quick else 400
        try:
            d = self.reloads_run(probe, links, changed, reloads)
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            self.add("fleet", "reloads: the run failed: %s" % e, "", "", "")
            return
        every = "%d links, --record and --metrics, %d reloads changing %d links each" % (links, reloads, changed)
        growth = (d["rss_end_kb"] - d["rss_start_kb"]) / d["rss_start_kb"] * 100
        unserved = (d["rss_end_kb"] - d["rss_unserved_kb"]) / d["rss_unserved_kb"] * 100
        self.add("fleet", "%s: RSS at the start (/metrics served once), halfway and after them (growth)" % every,
                 "%.1f / %.1f / %.1f MB (%+.1f %%)" % (d["rss_start_kb"] / 1024, d["rss_half_kb"] / 1024,
                                                      d["rss_end_kb"] / 1024, growth), "",
                 "a reload: median %.1f ms, most %.1f ms; from before the first scrape (%.1f MB) %+.1f %%" %
                 (d["reload_ms_median"], d["reload_ms_most"], d["rss_unserved_kb"] / 1024, unserved))
        self.target("tolvane-probe, %s: RSS grows by at most 10 %% of a fresh start's" % every, "%+.1f %%" % growth,
                    growth <= 10)

    def reloads_run(self, probe, links, changed, reloads):
        sim = Sim(self.build, ["--many", "--answer", "echo"], self.tmp)
        config = os.path.join(self.tmp, "reloads-%d.toml" % links)
        record = os.path.join(self.tmp, "reloads-%d.tolvane" % links)
        mport = free_port()

        intervals = [30000] * links

        def write(k):
            # At reload k the links k*changed .. k*changed+changed-1 (round
            # the list) take the other of two intervals.
            for i in range(changed):
                j = ((k - 1) * changed + i) % links
                if k:
                    intervals[j] = 59999 - intervals[j]
            with open(config + ".new", "w") as f:
                for i in range(links):
                    f.write('[[link]]\nname = "link%05d"\nhost = "127.0.0.1"\nport = %d\ninterval_ms = %d\n'
                            'timeout_ms = 5000\n' % (i, sim.port, intervals[i]))
            os.replace(config + ".new", config)

        write(0)
        args = [probe, "--config", config, "--record", record, "--metrics", "127.0.0.1:%d" % mport]
        p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.env, text=True)
        rereads = []
        cond = threading.Condition()

        def read_err():
            for line in p.stderr:
                if " reread: " in line:
                    with cond:
                        rereads.append(time.monotonic())
                        cond.notify_all()
        reader = threading.Thread(target=read_err, daemon=True)
        reader.start()
        d, times = {}, []
        try:
            if not wait_for_lines(sim.log_path, "connection", links, 60):
                raise RuntimeError("tolvane-probe: not every link connected")
            time.sleep(2)
            d["rss_unserved_kb"] = rss_kb(p.pid)
            # The start is taken once /metrics has been served: each of the
            # server's threads keeps what a scrape needs, once, whatever the
            # reloads.
            with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % mport, timeout=30) as r:
                r.read()
            time.sleep(1)
            d["rss_start_kb"] = rss_kb(p.pid)
            for k in range(1, reloads + 1):
                write(k)
                h0 = time.monotonic()
                p.send_signal(signal.SIGHUP)
                with cond:
                    if not cond.wait_for(lambda: len(rereads) >= k, timeout=30):
                        raise RuntimeError("tolvane-probe: no reread line after SIGHUP %d" % k)
                times.append((rereads[k - 1] - h0) * 1000)
                with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % mport, timeout=30) as r:
                    r.read()
                if k == reloads // 2:
                    time.sleep(3)
                    d["rss_half_kb"] = rss_kb(p.pid)
            time.sleep(3)  # the recording takes up the runs the last reload ended
            d["rss_end_kb"] = rss_kb(p.pid)
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=60)
        except BaseException:
            p.kill()
            p.wait()
            sim.stop()
            raise
        sim.stop()
        d["reload_ms_median"] = statistics.median(times)
        d["reload_ms_most"] = max(times)
        return d

    def fleet_rows(self, every, links, interval, pr, fl, d):
        n = "%d round%s" % (len(pr), "s" if len(pr) > 1 else "")
        q = per_round(pr, fl, "link_cycle_us")
        self.add("fleet", "%s: CPU per link-cycle, all threads (%s, turn about)" % (every, n),
                 spread([d["link_cycle_us"] for d in pr], "%.1f") + " µs",
                 "C loop " + spread([d["link_cycle_us"] for d in fl], "%.1f") + " µs",
                 "probe ÷ C loop %s" % spread(q, "%.2f×"))
        self.add("fleet", "%s: replies a second" % every, spread([d["rate"] for d in pr]),
                 "C loop " + spread([d["rate"] for d in fl]), "")
        self.add("fleet", "%s: round trip p50 / p99 (the probe's from its histogram, every bucket; the C loop's "
                 "each one)" % every, "%s / %s ms" % (spread([d["rt_p50_ms"] for d in pr], "%.2f"),
                                                     spread([d["rt_p99_ms"] for d in pr], "%.2f")),
                 "C loop %s / %s ms" % (spread([d["rt_p50_ms"] for d in fl], "%.2f"),
                                        spread([d["rt_p99_ms"] for d in fl], "%.2f")), "")
        self.add("fleet", "%s: each link's request gaps as the simulators saw them, deviation from %d ms, p50 / p99 "
                 "(%s gaps)" % (every, interval, format(pr[0]["gaps"], ",")),
                 "%s / %s ms" % (spread([d["gap_p50_ms"] for d in pr], "%.3f"),
                                 spread([d["gap_p99_ms"] for d in pr], "%.3f")),
                 "C loop %s / %s ms" % (spread([d["gap_p50_ms"] for d in fl], "%.3f"),
                                        spread([d["gap_p99_ms"] for d in fl], "%.3f")), "")
        self.add("fleet", "%s: RSS, and per link" % every, "%.1f MB, %.1f KB" %
                 (pr[0]["rss_kb"] / 1024, pr[0]["rss_kb"] / links), "C loop %.1f MB" % (fl[0]["rss_kb"] / 1024), "")
        self.target("tolvane-probe, %s: CPU per link-cycle at most 1.2× the one-process C loop's" % every,
                    "%.2f× (%s)" % (statistics.median(q), spread(q, "%.2f")), statistics.median(q) <= 1.2)
        if interval == 10:
            g = statistics.median([d["gap_p99_ms"] for d in pr])
            self.target("tolvane-probe, %s: each link's request gaps within 1 ms of its interval at p99" % every,
                        "%.3f ms (the C loop %.3f ms)" % (g, statistics.median([d["gap_p99_ms"] for d in fl])),
                        g <= 1.0)
        if links >= 10000:
            rate = statistics.median([d["rate"] for d in pr])
            self.target("tolvane-probe, %s held: at least 9,900 replies a second" % every,
                        "%.0f (the C loop %.0f)" % (rate, statistics.median([d["rate"] for d in fl])), rate >= 9900)
            p99 = statistics.median([d["rt_p99_ms"] for d in pr])
            self.target("tolvane-probe, %s held: round-trip p99 under 5 ms" % every,
                        "%.2f ms (the C loop %.2f ms)" % (p99, statistics.median([d["rt_p99_ms"] for d in fl])),
                        p99 < 5)
            rss = pr[0]["rss_kb"] / links
            self.target("tolvane-probe, %s: RSS per link at most 64 KB" % every, "%.1f KB" % rss, rss <= 64)
        if "metrics_plain" in d:
            self.add("fleet", "%s: /metrics with every series (metrics_detail), plain / gzip" % every,
                     "%.0f ms, %.1f MB / %.0f ms, %.1f MB" % (d["metrics_plain"][0], d["metrics_plain"][1] / 2**20,
                                                            d["metrics_gzip"][0], d["metrics_gzip"][1] / 2**20),
                     "", "")
        if "reload_ms" in d:
            self.add("fleet", "%s, recording: SIGHUP changing 100 links, to its \"reread\" line" % every,
                     "%.0f ms" % d["reload_ms"], "", "")
            self.add("fleet", "%s: an unchanged link's send made late around the SIGHUP, most (before it)" % every,
                     "%.1f ms (%.1f ms)" % (d["reload_late_ms"], d["steady_late_ms"]), "", "")
            self.add("fleet", "%s: replies in the second after the SIGHUP (steady rate)" % every,
                     "%d (%.0f)" % (d["reload_rate"], d["rate"]), "", "")
            self.target("tolvane-probe, %s: a SIGHUP changing 100 links delays no unchanged link's send by more "
                        "than 10 ms" % every, "%.1f ms" % d["reload_late_ms"], d["reload_late_ms"] <= 10)
        if "stop_ms" in d and links >= 10000:
            self.add("fleet", "%s: SIGTERM to the end of the process%s" % (every, ", recording committed"
                                                                           if d.get("recorded") else ""),
                     "%.0f ms" % d["stop_ms"], "", "")
            self.target("tolvane-probe, %s: SIGTERM ends it within 1 s" % every, "%.0f ms" % d["stop_ms"],
                        d["stop_ms"] <= 1000)

    def fleet_run(self, kind, probe, links, interval_ms, window_s, reload=False):
        """One run of the probe (kind "probe") or of the C loop ("floor")
        driving links links against FLEET_SIMS simulators."""
        sims = [Sim(self.build, ["--many", "--answer", "echo"], self.tmp) for _ in range(self.FLEET_SIMS)]
        try:
            return self.fleet_run_on(sims, kind, probe, links, interval_ms, window_s, reload)
        finally:
            for sim in sims:
                try:
                    sim.stop()
                except (OSError, subprocess.SubprocessError):
                    sim.p.kill()

    def fleet_run_on(self, sims, kind, probe, links, interval_ms, window_s, reload):
        timeout_ms = max(1000, interval_ms * 2)
        config = os.path.join(self.tmp, "fleet-%d.toml" % links)
        record = os.path.join(self.tmp, "fleet-%d-%d.tolvane" % (links, now_us()))
        mport = free_port()

        def write(changed):
            with open(config + ".new", "w") as f:
                f.write('metrics = "127.0.0.1:%d"\nmetrics_detail = true\n' % mport)
                for i in range(links):
                    iv = interval_ms - 1 if i < changed else interval_ms
                    f.write('\n[[link]]\nname = "link%05d"\nhost = "127.0.0.1"\nport = %d\ninterval_ms = %d\n'
                            'timeout_ms = %d\n' % (i, sims[i % len(sims)].port, iv, timeout_ms))
            os.replace(config + ".new", config)

        rereads = []
        if kind == "probe":
            write(0)
            args = [probe, "--config", config] + (["--record", record] if reload else [])
            p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.env, text=True)

            def read_err():
                for line in p.stderr:
                    if " reread: " in line:
                        rereads.append(time.monotonic())
            threading.Thread(target=read_err, daemon=True).start()
        else:
            p = subprocess.Popen([self.cfleet, ",".join(str(s.port) for s in sims), str(links), str(interval_ms),
                                  "3600", str(timeout_ms)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 env=self.env, text=True)
        d, out = {}, ""
        try:
            if not wait_connections([s.log_path for s in sims], links, 120):
                raise RuntimeError("%s: not every link connected" % kind)
            time.sleep(2)
            if kind == "probe":
                h0 = histogram(mport)
            else:
                p.send_signal(signal.SIGUSR1)
            win, t0 = Window(p.pid), now_us()
            time.sleep(window_s)
            win.end()
            t1 = now_us()
            if kind == "probe":
                h1 = histogram(mport)
                rt = {b: h1.get(b, 0) - h0.get(b, 0) for b in h1}
                d["rt_p50_ms"], d["rt_p99_ms"] = quantile(rt, 0.5) * 1000, quantile(rt, 0.99) * 1000
            else:
                p.send_signal(signal.SIGUSR2)
            d["rss_kb"] = rss_kb(p.pid)
            if reload:
                url = "http://127.0.0.1:%d/metrics" % mport
                for key, gzip in (("metrics_plain", False), ("metrics_gzip", True)):
                    ms, body = http_get(url, gzip)
                    d[key] = (ms, len(body))
                write(100)
                h0 = time.monotonic()
                r_us = now_us()
                p.send_signal(signal.SIGHUP)
                give_up = h0 + 60
                while not rereads and time.monotonic() < give_up:
                    time.sleep(0.005)
                if not rereads:
                    raise RuntimeError("tolvane-probe: no reread line after SIGHUP")
                d["reload_ms"] = (rereads[0] - h0) * 1000
                time.sleep(3)
                d["reload_us"] = r_us
            s0 = time.monotonic()
            p.send_signal(signal.SIGTERM)
            out, _ = p.communicate(timeout=60)
            d["stop_ms"] = (time.monotonic() - s0) * 1000
            d["recorded"] = reload
        except BaseException:
            p.kill()
            p.wait()
            raise
        for s in sims:
            s.stop()
        logs = [(s, s.log()) for s in sims]
        if kind == "floor":
            o = last_json((out or "").strip().splitlines())
            d["rt_p50_ms"], d["rt_p99_ms"] = o.get("trip_p50_us", -1) / 1000.0, o.get("trip_p99_us", -1) / 1000.0
        d["cpu_s"] = win.cpu_ns / 1e9
        d["replies"] = sum(s.count(log, "reply", t0, t1) for s, log in logs)
        d["rate"] = d["replies"] / ((t1 - t0) / 1e6)
        d["link_cycle_us"] = d["cpu_s"] / max(1, d["replies"]) * 1e6
        gaps = []
        for s, log in logs:
            a, b, last = t0 - s.origin_us, t1 - s.origin_us, {}
            for e in log:
                if e["event"] == "request" and a <= e["t_us"] < b:
                    c = e.get("conn")
                    if c in last:
                        gaps.append(abs((e["t_us"] - last[c]) / 1000.0 - interval_ms))
                    last[c] = e["t_us"]
        gaps.sort()
        d["gaps"], d["gap_p50_ms"], d["gap_p99_ms"] = len(gaps), percentile(gaps, 0.5), percentile(gaps, 0.99)
        if reload:
            # The sends of the links the reload left alone (the connections
            # that stay), how late each came after its period, in the two
            # seconds from the SIGHUP and in the steady window before.
            worst_after = worst_before = 0.0
            for s, log in logs:
                a, last = d["reload_us"] - s.origin_us, {}
                # The changed links' connections end within the reload's seconds
                # (every connection ends at the stop, later).
                gone = {e.get("conn") for e in log if e["event"] == "disconnected" and a <= e["t_us"] < a + 3e6}
                for e in log:
                    if e["event"] != "request":
                        continue
                    conn, t = e.get("conn"), e["t_us"]
                    if conn in last:
                        late = (t - last[conn]) / 1000.0 - interval_ms
                        if a <= t < a + 2e6:
                            worst_after = max(worst_after, late) if conn not in gone else worst_after
                        elif t0 - s.origin_us <= t < t1 - s.origin_us:
                            worst_before = max(worst_before, late)
                    last[conn] = t
            d["reload_late_ms"] = worst_after
            d["steady_late_ms"] = worst_before
            # The replies in the second after the SIGHUP, against the steady rate.
            d["reload_rate"] = sum(s.count(log, "reply", d["reload_us"], d["reload_us"] + 1000000) for s, log in logs)
        return d

    def fleet_reload_run(self, probe, links=10000, slow_ms=30000, canaries=100, canary_ms=100, changed=100):
        """A SIGHUP that changes some links of many, with the loop not saturated:
        most links at slow_ms, a few canaries at canary_ms whose sends show
        every pass of the loop that the reload holds up. Each link sends its own
        name, so the simulator's log tells whose send each was."""
        sim = Sim(self.build, ["--many", "--answer", "echo"], self.tmp)
        config = os.path.join(self.tmp, "reload-%d.toml" % links)
        interval = {}

        def write(n_changed):
            with open(config + ".new", "w") as f:
                for i in range(links):
                    name = "link%05d" % i
                    iv = (canary_ms if i >= links - canaries else slow_ms) - (1 if i < n_changed else 0)
                    interval[name] = iv
                    timeout = min(32767, max(1000, 2 * iv))
                    f.write('[[link]]\nname = "%s"\nhost = "127.0.0.1"\nport = %d\nrequest = "%s"\n'
                            'interval_ms = %d\ntimeout_ms = %d\n' % (name, sim.port, name, iv, timeout))
            os.replace(config + ".new", config)

        write(0)
        p = subprocess.Popen([probe, "--config", config, "--record", os.path.join(self.tmp, "reload.tolvane")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.env, text=True)
        rereads = []

        def read_err():
            for line in p.stderr:
                if " reread: " in line:
                    rereads.append(now_us())
        threading.Thread(target=read_err, daemon=True).start()
        try:
            if not wait_for_lines(sim.log_path, "connection", links, 120):
                raise RuntimeError("tolvane-probe: not every link connected")
            time.sleep(4)
            t0 = now_us()
            time.sleep(4)
            write(changed)
            a = now_us()
            p.send_signal(signal.SIGHUP)
            give_up = time.monotonic() + 60
            while not rereads and time.monotonic() < give_up:
                time.sleep(0.005)
            if not rereads:
                raise RuntimeError("tolvane-probe: no reread line after SIGHUP")
            time.sleep(3)
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=60)
        except BaseException:
            p.kill()
            p.wait()
            sim.stop()
            raise
        sim.stop()
        log = sim.log()
        o = sim.origin_us
        after_end = max(a + 2000000, rereads[0] + 1000000)
        sends = {}
        for e in log:
            if e["event"] == "request":
                sends.setdefault(e.get("data", "").strip(), []).append(e["t_us"] + o)
        worst_after, worst_before = float("-inf"), float("-inf")
        for name, ts in sends.items():
            if name not in interval or int(name[4:]) < changed:
                continue
            ts.sort()
            for x, y in zip(ts, ts[1:]):
                late = (y - x) / 1000.0 - interval[name]
                if a <= y < after_end:
                    worst_after = max(worst_after, late)
                elif t0 <= y < a:
                    worst_before = max(worst_before, late)
        return {"reload_ms": (rereads[0] - a) / 1000.0, "late_ms": worst_after, "steady_late_ms": worst_before,
                "replies_after": sim.count(log, "reply", a, a + 1000000),
                "rate": sim.count(log, "reply", t0, a) / ((a - t0) / 1e6)}

    def idle(self, settle, seconds, result):
        """The window with Connect unticked: its wake-ups and CPU over a steady
        window. On an X server of its own: another window's drawing on the same
        server can wake it (events on the root window, focus)."""
        xvfb, display = private_display()
        p = subprocess.Popen([self.harness, "--port", "9", "--no-connect", "--seconds", str(settle + seconds + 1)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(self.env, DISPLAY=display))
        try:
            pid = process_named(p.pid, "tolvane-harness")
            time.sleep(settle)
            win, t0 = Window(pid), now_us()
            time.sleep(seconds)
            win.end()
            t1 = now_us()
            p.wait(timeout=60)
        except BaseException:
            p.kill()
            p.wait()
            raise
        finally:
            xvfb.terminate()
            xvfb.wait(timeout=10)
        result.update(wakeups=win.wakeups, ended=win.ended, cpu_s=win.cpu_ns / 1e9, window_s=(t1 - t0) / 1e6,
                      settle_s=settle)

    def idle_rows(self, d):
        per_min = d["wakeups"] / d["window_s"] * 60
        self.add("idle", "Connect unticked: wake-ups over %.0f s, all threads, from %.0f s after start (of them, "
                 "threads ending)" % (d["window_s"], d["settle_s"]),
                 "%d (%d), %.1f a minute" % (d["wakeups"], d["ended"], per_min), "", "")
        self.add("idle", "Connect unticked: CPU per minute", "%.4f s" % (d["cpu_s"] / d["window_s"] * 60), "", "")
        self.target("idle for real: Connect unticked, at most one wake-up a minute", "%.1f a minute" % per_min,
                    per_min <= 1.0)

    def pacing_rows(self, label, p, pp):
        for key in ("median", "p99", "max"):
            self.add("pacing", "%s: %s deviation (%d gaps; peer %d)" % (label, key, p["gaps"], pp["gaps"]),
                     "%.3f ms" % p[key], "%.3f ms" % pp[key], ratio(pp[key], p[key]))

    def pacing_targets(self, label, p, pp):
        self.target("pacing at %s: p99 deviation at most the python loop's" % label,
                    "%.3f ms against %.3f ms" % (p["p99"], pp["p99"]), p["p99"] <= pp["p99"])

    def run_timeouts(self):
        # At 200 ms a few replies are dropped among many answered, so that
        # most connections live past a second: a reconnect sooner than a
        # second after the last attempt is held back by the pacing of
        # attempts, and measures that, not the time-out; those are left out.
        for timeout, interval, p_drop, secs in ((5000, None, "1", 23), (200, 100, "0.05", 20)):
            args = ["--timeout", str(timeout)] + (["--interval", str(interval)] if interval else [])
            sim_args = ["--answer", "echo", "--p-drop", p_drop]
            seconds = max(self.scale(secs), 2 * timeout / 1000.0 + 2)
            _, log = self.harness_run(sim_args, args, seconds)
            errs = timeout_errors(log, timeout)
            if not errs:
                self.add("time-out", "%d ms: no time-out seen" % timeout, "", "", "")
                continue
            worst = max(errs, key=abs)
            # The floor: the plain C loop, closing and connecting again at
            # the time-out, against the same device, for as long.
            floor = self.cloop_timeouts(sim_args, interval or 500, timeout, seconds)
            self.add("time-out", "%d ms: request to reconnect, less the time-out (%d)" % (timeout, len(errs)),
                     "median %+.3f ms, worst %+.3f ms" % (statistics.median(errs), worst),
                     "no reconnect",
                     "C loop, reconnecting at the time-out (%d): median %+.3f ms, worst %+.3f ms" %
                     (len(floor), statistics.median(floor), max(floor, key=abs)) if floor else "")
            med = statistics.median(errs)
            self.target("time-out at %d ms: due time to the new connection at most 0.3 ms at the median" %
                        timeout, "%+.3f ms" % med + ("; the C loop %+.3f ms" % statistics.median(floor) if floor else ""),
                        med <= 0.3)

    def cloop_timeouts(self, sim_args, interval, timeout, seconds):
        """The plain C loop's request to reconnect, less the time-out, as the window's is measured."""
        sim = Sim(self.build, sim_args, self.tmp)
        run_child([self.cloop, str(sim.port), str(interval), "%.1f" % seconds, str(timeout), "reconnect"],
                  self.env, seconds + 30)
        sim.stop()
        return timeout_errors(sim.log(), timeout)

    def run_growth(self, echo):
        cycles = 100000 if not self.quick else 10000
        d, _ = self.harness_run(echo, ["--interval", "1", "--replies", str(cycles), "--rss-at",
                                        "1000,%d" % cycles], cycles / 900 + 30)
        at = d["rss_at"]
        if str(cycles) not in at:
            self.add("cost", "RSS growth: run ended after %d cycles" % d["replies"], "", "", "")
            return
        grow = (at[str(cycles)] - at["1000"]) / 1024
        self.add("cost", "RSS after 1,000 / %s cycles" % format(cycles, ","),
                 "%.1f / %.1f MB (%+.2f MB)" % (at["1000"] / 1024, at[str(cycles)] / 1024, grow), "", "")
        self.target("RSS growth from 1,000 to %s cycles at most 1 MB" % format(cycles, ","), "%+.2f MB" % grow,
                    grow <= 1.0)

    def run_startup(self):
        runs = 9 if not self.quick else 3
        shown, mains = [], []
        # The build just before leaves its files to be written out: a start
        # timed meanwhile waits on that disk, not on itself.
        os.sync()
        time.sleep(2)
        gc.collect()
        gc.disable()
        try:
            for _ in range(runs):
                t0 = now_us()
                out, _ = run_child([self.harness, "--startup"], self.env, 30)
                d = json.loads(out.strip().splitlines()[-1])
                if d["shown_us"]:
                    shown.append((d["shown_us"] - t0) / 1000.0)
                    mains.append((d["main_us"] - t0) / 1000.0)
        finally:
            gc.enable()
        if not shown:
            self.add("start-up", "the window was not shown", "", "", "")
            return
        med = statistics.median(shown)
        self.add("start-up", "process start to window painted (the harness), median of %d (Xvfb)" % len(shown),
                 "%.1f ms (range %.1f–%.1f)" % (med, min(shown), max(shown)), "",
                 "of it, to main(): %.1f ms (the loader)" % statistics.median(mains))
        self.run_startup_mapped(runs)

    def run_startup_mapped(self, runs):
        """The program itself (tolvane --no-remember) from its exec to its
        window mapped, as the X server tells a client watching the root
        window (bench/mapwatch.c)."""
        text = "start-up: exec to the window mapped at most 60 ms"
        if not os.access(self.mapwatch, os.X_OK):
            self.add("start-up", "exec to the window mapped: not measured, no tolvane-mapwatch (libxcb1-dev)",
                     "", "", "")
            self.target(text, "no tolvane-mapwatch in the build", None)
            return
        cmd = [self.mapwatch, self.tolvane] + (["--no-remember"] if "--no-remember" in help_text(
            [self.tolvane], dict(self.env, QT_QPA_PLATFORM="offscreen")) else [])
        # A run that sees no window mapped says why (the program ended first,
        # the time-out passed); it is run again, at most as many times more
        # as there are runs, so that the median is of runs that saw it.
        mapped, cpus, missed = [], [], []
        for _ in range(2 * runs):
            if len(mapped) == runs:
                break
            out, _ = run_child(cmd, self.env, 30)
            d = last_json(out.strip().splitlines())
            ms = d.get("mapped_us", -1) / 1000.0
            if ms >= 0:
                mapped.append(ms)
                if d.get("cpu_us", -1) >= 0:
                    cpus.append(d["cpu_us"] / 1000.0)
            else:
                missed.append(d.get("why", "no answer from tolvane-mapwatch"))
        why = "; ".join("%d× %s" % (missed.count(w), w) for w in sorted(set(missed)))
        if not mapped:
            self.add("start-up", "exec to the window mapped: the window was not mapped", "", "", why)
            self.target(text, "not mapped", None)
            return
        med = statistics.median(mapped)
        note = ("CPU to the map %.1f ms (range %.1f–%.1f)" % (statistics.median(cpus), min(cpus), max(cpus))
                if cpus else "")
        if missed:
            note += ("; " if note else "") + "%d runs not seen mapped, run again: %s" % (len(missed), why)
        self.add("start-up", "tolvane: exec to the window mapped (MapNotify), median of %d (Xvfb)" % len(mapped),
                 "%.1f ms (range %.1f–%.1f)" % (med, min(mapped), max(mapped)), "", note)
        self.target(text, "%.1f ms" % med, med <= 60)

    def run_one_shot_peers(self):
        runs = 20 if not self.quick else 5
        ours = self.cycle_cpu_us / 1000.0
        if shutil.which("packetsender"):
            env = dict(self.env, QT_QPA_PLATFORM="offscreen")
            ps = self.one_shot(lambda port: ["packetsender", "-q", "-t", "-A", "-w", "100", "127.0.0.1",
                                             str(port), "19256"], runs, env)
            self.one_shot_rows("packetsender", ps, ours)
        else:
            self.add("peers", "packetsender not installed", "", "", "")
        if os.path.exists(CHECK_TCP):
            ct = self.one_shot(lambda port: [CHECK_TCP, "-H", "127.0.0.1", "-p", str(port), "-s", "19256",
                                             "-e", "19256", "-t", "5"], runs)
            self.one_shot_rows("check_tcp", ct, ours)
        else:
            self.add("peers", "check_tcp not installed", "", "", "")

    def run_storms(self):
        # A device that accepts and drops every connection at once, for half a minute.
        secs = self.scale(30)
        for mode in ("reset", "close"):
            dev = StormDevice(mode)
            cmd = [self.harness, "--port", str(dev.port), "--seconds", str(secs)]
            with Usage():
                out, _ = run_child(cmd, self.env, secs + 60)
            accepted = dev.stop()
            d = json.loads(out.strip().splitlines()[-1])
            poll_s = (d["end_us"] - d["connect_us"]) / 1e6
            label = "accepts and %s at once" % ("resets" if mode == "reset" else "closes")
            self.add("storm", "%s: connections per second (%.0f s)" % (label, poll_s),
                     "%.2f" % (accepted / poll_s), "", "")
            self.add("storm", "%s: lstWinsockError lines / attempts seen by the device / attempts made" % label,
                     "%d / %d / %d" % (d["winsock_lines"], accepted, d["attempts"]), "", "")
            self.add("storm", "%s: CPU per minute, peak RSS" % label,
                     "%.3f s, %.1f MB" % (d["cpu_s"] / poll_s * 60, d["peak_rss_kb"] / 1024), "", "")
            self.target("%s: at most one connection a second" % label, "%.2f per s" % (accepted / poll_s),
                        accepted / poll_s <= 1.05)
            # The attempt in hand when the run ends has no line yet.
            self.target("%s: a line for every attempt the device saw" % label,
                        "%d lines, %d attempts" % (d["winsock_lines"], accepted),
                        0 <= accepted - d["winsock_lines"] <= 1)

    def run_lists(self):
        # What a writer pays for one line, at 1,000 lines and at the bound.
        # Turn about, three times each, and the median: the machine's own
        # drift is larger than what is measured.
        runs = {1000: [], 1000000: []}
        for _ in range(3 if not self.quick else 1):
            for n in runs:
                out, _ = run_child([self.harness, "--append-cost", str(n)], self.env, 120)
                runs[n].append(json.loads(out.strip().splitlines()[-1]))

        def median_of(n):
            return {k: statistics.median(r[k] for r in runs[n]) for k in ("append_us", "clear_us")}

        small, large = median_of(1000), median_of(1000000)
        self.add("lists", "append a line, select it, draw: at 1,000 / 1,000,000 lines",
                 "%.2f / %.2f µs" % (small["append_us"], large["append_us"]), "", ratio(large["append_us"],
                                                                                      small["append_us"]))
        self.add("lists", "Clear: at 1,000 / 1,000,000 lines", "%.0f / %.0f µs" % (small["clear_us"],
                                                                                 large["clear_us"]), "", "")
        self.target("appending at 1,000,000 lines within 1.25× of at 1,000",
                    "%.2f×" % (large["append_us"] / small["append_us"]),
                    large["append_us"] <= 1.25 * small["append_us"])

    def one_shot_rows(self, name, r, ours_cpu_ms):
        self.add("peers", "%s: one request/reply cycle, wall time (%d runs, %d answered)" %
                 (name, r["runs"], r["answered"]), "1 ms tick", "%.1f ms" % r["wall_ms"], "")
        self.add("peers", "%s: CPU per cycle" % name, "%.3f ms" % ours_cpu_ms, "%.1f ms" % r["cpu_ms"],
                 ratio(r["cpu_ms"], ours_cpu_ms))
        self.add("peers", "%s: fastest repeat" % name, "1000 per s",
                 "%.0f per s" % (1000.0 / r["wall_ms"]), "")

    # --- report --------------------------------------------------------------
    def report(self, command):
        lines = []
        lines.append("Run on %s, %s" % (datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), machine()))
        lines.append("")
        lines.append("Command: `%s`" % command)
        lines.append("")
        for table in self.tables:
            lines.append(table)
            lines.append("")
        lines.append("| | figure | Tolvane | peer | peer ÷ Tolvane |")
        lines.append("|---|---|---|---|---|")
        for section, figure, ours, peer, note in self.rows:
            lines.append("| %s | %s | %s | %s | %s |" % (section, figure, ours, peer, note))
        lines.append("")
        lines.append("Peer: the plain python3 poll loop (`bench/peer_loop.py`) unless the row names another.")
        if Sim.spin:
            lines.append("Times are the device simulator's stamps; it ran with --spin, so a request is")
            lines.append("stamped within microseconds of arriving.")
        else:
            lines.append("Times are the device simulator's stamps, taken when the system wakes it for a")
            lines.append("request: its own wake-up jitter is in every pacing figure, the peer's too.")
        lines.append("packetsender and check_tcp make a new connection for every request and have no")
        lines.append("receive time-out of their own beyond the process's wait, no reconnect and no")
        lines.append("schedule: a repeat is a new process. The python loop has a time-out but no")
        lines.append("reconnect and no record of what happened.")
        lines.append("")
        lines.append("| target | measured | |")
        lines.append("|---|---|---|")
        for text, measured, met in self.targets:
            lines.append("| %s | %s | %s |" % (text, measured, "not measured" if met is None else
                                                  "met" if met else "**missed**"))
        return "\n".join(lines)


def private_display():
    """A private Xvfb: (its process, its display name)."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(r)
    return xvfb, ":" + number.decode().strip()


def last_json(lines):
    for line in reversed(lines):
        try:
            return json.loads(line)
        except ValueError:
            continue
    return {}


def help_text(cmd, env):
    """What a program says to --help; empty where it has none or does not stop."""
    try:
        r = subprocess.run(cmd + ["--help"], capture_output=True, text=True, timeout=5, env=env)
        return r.stdout + r.stderr
    except (OSError, subprocess.TimeoutExpired):
        return ""


def wait_connections(paths, count, timeout):
    """Waits until the simulators' logs hold count connections in all; whether they did."""
    give_up = time.monotonic() + timeout
    while time.monotonic() < give_up:
        seen = 0
        for path in paths:
            try:
                with open(path, "rb") as f:
                    seen += f.read().count(b'"event":"connection"')
            except OSError:
                pass
        if seen >= count:
            return True
        time.sleep(0.2)
    return False


def http_get(url, gzip=False):
    """A GET on loopback: (milliseconds to the last byte, the body as sent,
    compressed where gzip was asked for and given)."""
    request = urllib.request.Request(url, headers={"Accept-Encoding": "gzip"} if gzip else {})
    t0 = time.monotonic()
    with urllib.request.urlopen(request, timeout=30) as r:
        body = r.read()
    return (time.monotonic() - t0) * 1000, body


def histogram(port):
    """The probe's round-trip buckets summed over every link: {upper bound s: count}."""
    text = http_get("http://127.0.0.1:%d/metrics" % port)[1].decode()
    buckets = {}
    for m in re.finditer(r'^tolvane_round_trip_seconds_bucket\{[^}]*le="([^"]+)"[^}]*\} (\S+)$', text, re.M):
        le = float("inf") if m.group(1) == "+Inf" else float(m.group(1))
        buckets[le] = buckets.get(le, 0) + float(m.group(2))
    return buckets


def quantile(buckets, q):
    """A quantile of a histogram, read between its bucket's bounds as Prometheus reads it."""
    bounds = sorted(buckets)
    if not bounds or buckets[bounds[-1]] <= 0:
        return float("nan")
    rank, lower, below = q * buckets[bounds[-1]], 0.0, 0.0
    for b in bounds:
        if buckets[b] >= rank:
            if b == float("inf"):
                return lower
            return lower + (b - lower) * (rank - below) / max(1e-12, buckets[b] - below)
        lower, below = b, buckets[b]
    return lower


def prometheus_value(port, query):
    """The value of an instant query to the Prometheus on 127.0.0.1:port."""
    url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (port, urllib.parse.quote(query))
    with urllib.request.urlopen(url, timeout=10) as r:
        return float(json.loads(r.read())["data"]["result"][0]["value"][1])


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ratio(a, b):
    """a ÷ b, or nothing where either is missing."""
    if b == 0 or a != a or b != b:  # zero or NaN
        return ""
    return "%.2f×" % (a / b)


def machine():
    model = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return "%d usable cores of %d, %s, %s" % (usable, os.cpu_count(), model, platform.platform())


def write_results(text):
    try:
        with open(RESULTS) as f:
            old = f.read()
    except OSError:
        old = "# Benchmark results\n\n%s\n%s\n" % (BEGIN, END)
    if BEGIN not in old or END not in old:
        old += "\n%s\n%s\n" % (BEGIN, END)
    head, rest = old.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    with open(RESULTS, "w") as f:
        f.write(head + BEGIN + "\n" + text + "\n" + END + tail)


SECTIONS = ("defaults", "1ms", "a11y", "10ms", "recording", "probe", "fleet", "reloads", "idle", "timeouts",
            "growth", "startup", "peers", "storms", "lists", "lists-bound")


def main():
    argv, only = [], None
    i = 1
    while i < len(sys.argv):
        a = sys.argv[i]
        if a == "--only" and i + 1 < len(sys.argv):
            only, i = sys.argv[i + 1], i + 2
            continue
        if a.startswith("--only="):
            only = a.split("=", 1)[1]
        else:
            argv.append(a)
        i += 1
    args = [a for a in argv if not a.startswith("--")]
    if only is not None:
        only = set(only.split(","))
        unknown = only - set(SECTIONS)
        if unknown or not only:
            print("bench.py: --only takes sections among %s" % ", ".join(SECTIONS), file=sys.stderr)
            return 2
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    quick = "--quick" in argv
    Sim.spin = "--spin-sim" in argv
    b = Bench(args[0], quick)
    b.run(only)
    text = b.report(os.environ.get("TOLVANE_BENCH_COMMAND", " ".join(sys.argv)))
    print(text)
    # Some sections' figures are not the whole table.
    if not quick and only is None and "--no-write" not in argv:
        write_results(text)
        print("\nwritten to %s" % RESULTS)
    return 0


if __name__ == "__main__":
    sys.exit(main())
