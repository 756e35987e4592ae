#!/usr/bin/env python3
"""Tolvane's benchmarks, in one run, against the device simulator on 127.0.0.1.

    bench.py BUILD_DIR [--quick] [--no-write] [--spin-sim]

Measures send pacing, the highest request rate, receive time-out accuracy,
CPU and memory at rest and at work, start-up time, and the same figures for
the tools people use instead (a plain python3 poll loop, packetsender,
check_tcp); then a minute each against a device that accepts and resets, or
closes, every connection at once, and the cost of a list's line at 1,000
and 1,000,000 lines. Prints one table and writes it into bench/RESULTS.md between the
generated-results markers; the rest of that file is left as it is.
--quick shortens every run, for trying things out; its figures are not written.
--spin-sim runs the simulator with --spin: exact stamps, on a machine with a
core to spare.
Each target is reported as met or not; the exit status does not depend on it.
"""
import datetime
import json
import os
import platform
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

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "RESULTS.md")
BEGIN, END = "<!-- results:begin -->", "<!-- results:end -->"
CHECK_TCP = "/usr/lib/nagios/plugins/check_tcp"


def now_us():
    return time.monotonic_ns() // 1000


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
        self.tmp = tempfile.mkdtemp(prefix="tolvane-bench-")
        self.env = dict(os.environ)
        self.xvfb = None
        self.rows = []      # (section, figure, tolvane, peer, ratio / note)
        self.targets = []   # (target, measured, met)

    def scale(self, seconds):
        return max(2.0, seconds / 6.0) if self.quick else seconds

    # --- display -----------------------------------------------------------
    def start_display(self):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(r)
        self.env["DISPLAY"] = ":" + number.decode().strip()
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

    def python_run(self, interval_ms, seconds):
        sim = Sim(self.build, ["--answer", "echo", "--crlf"], self.tmp)
        cmd = [sys.executable, os.path.join(HERE, "peer_loop.py"), str(sim.port), str(interval_ms), str(seconds)]
        with Usage() as u:
            out, wall = run_child(cmd, self.env, seconds + 30)
        sim.stop()
        figures = json.loads(out.strip().splitlines()[-1])
        figures["cpu_s"] = u.cpu
        figures["wall_s"] = wall
        return figures, sim.log()

    def floor_run(self, interval_ms, seconds):
        """The same TCP client and timer on the toolkit's loop, no window."""
        sim = Sim(self.build, ["--answer", "echo", "--crlf"], self.tmp)
        cmd = [os.path.join(self.build, "bench", "tolvane-floor"), "--port", str(sim.port), "--interval",
               str(interval_ms), "--seconds", str(seconds)]
        env = dict(self.env, QT_QPA_PLATFORM="offscreen")
        out, _ = run_child(cmd, env, seconds + 30)
        sim.stop()
        return json.loads(out.strip().splitlines()[-1])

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

    def run(self):
        echo = ["--answer", "echo", "--crlf"]
        self.start_display()
        try:
            self.run_pacing_and_cost(echo)
            self.run_rate(echo)
            self.run_timeouts()
            self.run_growth(echo)
            self.run_startup()
            self.run_one_shot_peers()
            self.run_storms()
            self.run_lists()
        finally:
            self.stop_display()
            shutil.rmtree(self.tmp, ignore_errors=True)

    def run_pacing_and_cost(self, echo):
        # At the defaults (500 ms, 5000 ms): pacing and the cost of a day's work.
        secs = self.scale(62)
        d, log = self.harness_run(echo, [], secs)
        p = pacing(log, 500)
        py, pylog = self.python_run(500, self.scale(32))
        pp = pacing(pylog, 500)
        self.pacing_rows("500 ms", p, pp)
        self.pacing_targets("500 ms", p, pp)
        poll_s = (d["end_us"] - d["connect_us"]) / 1e6
        cpu_min = d["cpu_s"] / poll_s * 60
        py_cpu_min = py["cpu_s"] / py["wall_s"] * 60
        self.add("cost", "CPU per minute at the defaults (of which in the kernel)",
                 "%.3f s (%.3f s)" % (cpu_min, d.get("sys_s", 0) / poll_s * 60), "%.3f s" % py_cpu_min,
                 ratio(py_cpu_min, cpu_min))
        self.add("cost", "peak RSS at the defaults", "%.1f MB" % (d["peak_rss_kb"] / 1024), "", "")
        fl = self.floor_run(500, self.scale(32))
        fl_min = fl["cpu_s"] / ((fl["end_us"] - fl["connect_us"]) / 1e6) * 60
        self.add("cost", "floor: CPU per minute at the defaults, the same client and timer, no window",
                 "%.3f s" % fl_min, "%.3f s" % py_cpu_min, ratio(py_cpu_min, fl_min))
        self.target("CPU per minute at the defaults at most the python loop's", "%.3f s against %.3f s" %
                    (cpu_min, py_cpu_min), cpu_min <= py_cpu_min)
        self.target("RSS at most 40 MB at the defaults", "%.1f MB" % (d["peak_rss_kb"] / 1024),
                    d["peak_rss_kb"] <= 40 * 1024)

        idle, _ = self.harness_run(echo, ["--no-connect"], self.scale(20))
        idle_min = idle["cpu_s"] / ((idle["end_us"] - idle["connect_us"]) / 1e6) * 60
        self.add("cost", "CPU per minute, window open, not connected", "%.4f s" % idle_min, "", "")

        _, log = self.harness_run(echo, ["--interval", "10"], self.scale(11))
        p = pacing(log, 10)
        py, pylog = self.python_run(10, self.scale(11))
        pp = pacing(pylog, 10)
        self.pacing_rows("10 ms", p, pp)
        self.pacing_targets("10 ms", p, pp)

    def pacing_rows(self, label, p, pp):
        for key in ("median", "p99", "max"):
            self.add("pacing", "%s: %s deviation (%d gaps; peer %d)" % (label, key, p["gaps"], pp["gaps"]),
                     "%.3f ms" % p[key], "%.3f ms" % pp[key], ratio(pp[key], p[key]))

    def pacing_targets(self, label, p, pp):
        self.target("pacing at %s: p99 deviation at most the python loop's" % label,
                    "%.3f ms against %.3f ms" % (p["p99"], pp["p99"]), p["p99"] <= pp["p99"])

    def run_rate(self, echo):
        secs = self.scale(10)
        d, log = self.harness_run(echo, ["--interval", "1"], secs)
        ours = rate(log)
        py, pylog = self.python_run(1, secs)
        theirs = rate(pylog)
        self.add("rate", "1 ms interval: replies per second (ceiling 1000)", "%.1f (%.1f %%)" % (ours, ours / 10),
                 "%.1f (%.1f %%)" % (theirs, theirs / 10), ratio(ours, theirs))
        p, pp = pacing(log, 1), pacing(pylog, 1)
        self.add("rate", "1 ms interval: p99 / worst deviation", "%.3f / %.3f ms" % (p["p99"], p["max"]),
                 "%.3f / %.3f ms" % (pp["p99"], pp["max"]), "")
        poll_s = (d["end_us"] - d["connect_us"]) / 1e6
        cpu_min = d["cpu_s"] / poll_s * 60
        self.cycle_cpu_us = d["cpu_s"] / max(1, d["replies"]) * 1e6
        self.add("cost", "CPU per minute at 1 ms", "%.2f s" % cpu_min,
                 "%.2f s" % (py["cpu_s"] / py["wall_s"] * 60), "")
        py_cycle_us = py["cpu_s"] / max(1, py["replies"]) * 1e6
        self.add("cost", "CPU per request/reply cycle at 1 ms", "%.0f µs" % self.cycle_cpu_us,
                 "%.0f µs" % py_cycle_us, ratio(py_cycle_us, self.cycle_cpu_us))
        passes = d.get("paints", 0) / poll_s
        self.add("cost", "drawing passes per second at 1 ms (the reply list)", "%.0f" % passes, "", "")
        self.add("cost", "peak RSS at 1 ms", "%.1f MB" % (d["peak_rss_kb"] / 1024), "", "")
        fl = self.floor_run(1, secs)
        fl_cycle_us = fl["cpu_s"] / max(1, fl["replies"]) * 1e6
        self.add("cost", "floor: CPU per cycle at 1 ms, the same client and timer, no window",
                 "%.0f µs" % fl_cycle_us, "%.0f µs" % py_cycle_us, ratio(py_cycle_us, fl_cycle_us))
        self.target("CPU per cycle at 1 ms at most 1.5× the python loop's",
                    "%.2f×" % (self.cycle_cpu_us / py_cycle_us), self.cycle_cpu_us <= 1.5 * py_cycle_us)
        self.target("at most one drawing pass per display frame (60 a second)", "%.0f per s" % passes,
                    passes <= 61)
        self.target("rate at 1 ms at least 995 replies per second", "%.1f" % ours, ours >= 995)

        # The same with the accessibility bus on, as a screen reader or a
        # desktop that turns it on has it.
        if shutil.which("dbus-run-session"):
            env = dict(self.env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
            a, _ = self.harness_run(echo, ["--interval", "1"], secs, env=env, wrap=["dbus-run-session", "--"])
            a_cycle_us = a["cpu_s"] / max(1, a["replies"]) * 1e6
            self.add("cost", "CPU per cycle at 1 ms, accessibility bus on", "%.0f µs" % a_cycle_us,
                     "%.0f µs" % py_cycle_us, ratio(py_cycle_us, a_cycle_us))
            self.target("CPU per cycle at 1 ms, accessibility bus on, at most 1.5× the python loop's",
                        "%.2f×" % (a_cycle_us / py_cycle_us), a_cycle_us <= 1.5 * py_cycle_us)

    def run_timeouts(self):
        # At 200 ms a few replies are dropped among many answered, so that
        # most connections live past a second: a reconnect sooner than a
        # second after the last attempt is held back by the pacing of
        # attempts, and measures that, not the time-out; those are left out.
        for timeout, interval, p_drop, secs in ((5000, None, "1", 23), (200, 100, "0.05", 20)):
            args = ["--timeout", str(timeout)] + (["--interval", str(interval)] if interval else [])
            sim_args = ["--answer", "echo", "--p-drop", p_drop]
            _, log = self.harness_run(sim_args, args, max(self.scale(secs), 2 * timeout / 1000.0 + 2))
            errs = timeout_errors(log, timeout)
            if not errs:
                self.add("time-out", "%d ms: no time-out seen" % timeout, "", "", "")
                continue
            worst = max(errs, key=abs)
            self.add("time-out", "%d ms: request to reconnect, less the time-out (%d)" % (timeout, len(errs)),
                     "median %+.3f ms, worst %+.3f ms" % (statistics.median(errs), worst),
                     "no reconnect", "")
            med = statistics.median(errs)
            self.target("time-out at %d ms: due time to the new connection at most 0.3 ms at the median" %
                        timeout, "%+.3f ms" % med, med <= 0.3)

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
        shown = []
        for _ in range(runs):
            t0 = now_us()
            out, _ = run_child([self.harness, "--startup"], self.env, 30)
            d = json.loads(out.strip().splitlines()[-1])
            if d["shown_us"]:
                shown.append((d["shown_us"] - t0) / 1000.0)
        if not shown:
            self.add("start-up", "the window was not shown", "", "", "")
            return
        med = statistics.median(shown)
        self.add("start-up", "process start to window shown, median of %d (Xvfb)" % len(shown),
                 "%.1f ms (range %.1f–%.1f)" % (med, min(shown), max(shown)), "", "")
        self.target("start-up at most 100 ms", "%.1f ms" % med, med <= 100)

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
        # A device that accepts and drops every connection at once, for a minute.
        secs = self.scale(60)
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
            lines.append("| %s | %s | %s |" % (text, measured, "met" if met else "**missed**"))
        return "\n".join(lines)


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


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    quick = "--quick" in sys.argv
    Sim.spin = "--spin-sim" in sys.argv
    b = Bench(args[0], quick)
    b.run()
    text = b.report(os.environ.get("TOLVANE_BENCH_COMMAND", " ".join(sys.argv)))
    print(text)
    if not quick and "--no-write" not in sys.argv:
        write_results(text)
        print("\nwritten to %s" % RESULTS)
    return 0


if __name__ == "__main__":
    sys.exit(main())
