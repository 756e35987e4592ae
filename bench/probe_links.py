#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The probe driving many links against one simulator on loopback.

    probe_links.py PROBE DEVSIM LINKS INTERVAL_MS SECONDS [PROBE2 ...] [--rounds N] [--sims K] [--settle S]

Runs tolvane-probe with LINKS links at INTERVAL_MS against K (default 1)
`tolvane-devsim --many` on 127.0.0.1, the links dealt among them in turn
(one simulator serves about 8,000 replies a second here before it is the
bound), and over SECONDS (after every link has
connected and S seconds more, 2 by default) measures: the replies a second, the CPU of
all the probe's threads per link-cycle (one request and its reply), the
round trip as the probe measured it (its /metrics histogram, every bucket,
read between the bounds as Prometheus reads it), and the gap between each
link's requests as the simulator saw them arrive (its deviation from the
interval, p50 and p99). With more than one probe program, the programs take
turns, round after round, so that a machine's changing load falls on each
alike; each round's figures are printed, then each program's medians. The
load average is printed beside each round.
"""
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_ns(pid):
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def run_queue(pid):
    """Time all the process's threads waited for a CPU (ns), and the times they ran."""
    wait = slices = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                fields = f.read().split()
            wait += int(fields[1])
            slices += int(fields[2])
        except OSError:
            pass
    return wait, slices


def histogram(port):
    """The round-trip buckets summed over every link: {upper bound s: count}."""
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=30) as r:
        text = r.read().decode()
    buckets = {}
    for m in re.finditer(r'^tolvane_round_trip_seconds_bucket\{[^}]*le="([^"]+)"[^}]*\} (\S+)$', text, re.M):
        le = float("inf") if m.group(1) == "+Inf" else float(m.group(1))
        buckets[le] = buckets.get(le, 0) + float(m.group(2))
    return buckets


def quantile(buckets, q):
    bounds = sorted(buckets)
    total = buckets[bounds[-1]]
    if total <= 0:
        return float("nan")
    rank, lower, below = q * total, 0.0, 0.0
    for b in bounds:
        if buckets[b] >= rank:
            if b == float("inf"):
                return lower
            return lower + (b - lower) * (rank - below) / max(1e-12, buckets[b] - below)
        lower, below = b, buckets[b]
    return lower


def pct(values, q):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def run(probe, devsim, links, interval_ms, seconds, tmp, sims_n, settle):
    logs = [os.path.join(tmp, "devsim-%d.log" % k) for k in range(sims_n)]
    sims = [subprocess.Popen([devsim, "--many", "--port", "0", "--log", log], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True) for log in logs]
    ports = [json.loads(sim.stdout.readline())["listening"]["port"] for sim in sims]
    mport = free_port()
    config = os.path.join(tmp, "probe.toml")
    with open(config, "w") as f:
        f.write('metrics = "127.0.0.1:%d"\nmetrics_detail = true\n' % mport)
        for i in range(links):
            f.write('\n[[link]]\nname = "l%05d"\nhost = "127.0.0.1"\nport = %d\ninterval_ms = %d\n' %
                    (i, ports[i % sims_n], interval_ms))
    p = subprocess.Popen([probe, "--config", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 120
        conns = 0
        while time.monotonic() < deadline:
            conns = 0
            for log in logs:
                with open(log, "rb") as f:
                    conns += f.read().count(b'"event":"connection"')
            if conns >= links:
                break
            time.sleep(0.5)
        if conns < links:
            raise RuntimeError("%d of %d links connected" % (conns, links))
        time.sleep(settle)
        h0, c0, t0 = histogram(mport), cpu_ns(p.pid), time.monotonic()
        s0 = [cpu_ns(sim.pid) for sim in sims]
        q0 = run_queue(p.pid)
        starts = [os.path.getsize(log) for log in logs]
        time.sleep(seconds)
        c1, t1 = cpu_ns(p.pid), time.monotonic()
        ends = [os.path.getsize(log) for log in logs]
        s1 = [cpu_ns(sim.pid) for sim in sims]
        q1 = run_queue(p.pid)
        h1 = histogram(mport)
        texts = []
        for log, start, end in zip(logs, starts, ends):
            with open(log, "rb") as f:
                f.seek(start)
                texts.append(f.read(end - start).decode(errors="replace").splitlines())
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        for sim in sims:
            sim.send_signal(signal.SIGTERM)
            sim.wait(timeout=30)
    last, gaps, replies, turns = {}, [], 0, []
    for k, lines in enumerate(texts):
        asked = {}
        for line in lines[1:-1]:  # whole lines only
            if '"event":"request"' in line:
                m = re.search(r'"t_us":(\d+),"event":"request","conn":(\d+),"seq":(\d+)', line)
                if not m:
                    continue
                t, c = int(m.group(1)), (k, m.group(2))
                if c in last:
                    gaps.append(abs((t - last[c]) / 1000.0 - interval_ms))
                last[c] = t
                asked[m.group(3)] = t
            elif '"event":"reply"' in line:
                replies += 1
                m = re.search(r'"t_us":(\d+),"event":"reply","seq":(\d+)', line)
                if m and m.group(2) in asked:
                    turns.append((int(m.group(1)) - asked.pop(m.group(2))) / 1000.0)
    rt = {b: h1.get(b, 0) - h0.get(b, 0) for b in h1}
    elapsed = t1 - t0
    return {
        "replies_s": replies / elapsed,
        "cycle_us": (c1 - c0) / 1000.0 / max(1, replies),
        "rt_p50_ms": quantile(rt, 0.5) * 1000,
        "rt_p99_ms": quantile(rt, 0.99) * 1000,
        "gap_p50_ms": pct(gaps, 0.5),
        "gap_p99_ms": pct(gaps, 0.99),
        "gaps": len(gaps),
        "sim_turn_p99_ms": pct(turns, 0.99),
        "load": os.getloadavg()[0],
        "wait_us": (q1[0] - q0[0]) / 1000.0 / max(1, q1[1] - q0[1]),
        "sim_cpu_pct": max((b - a) / 1e9 / elapsed * 100 for a, b in zip(s0, s1)),
    }


def main():
    args = sys.argv[1:]
    rounds, sims, settle = 1, 1, 2.0
    if "--settle" in args:
        i = args.index("--settle")
        settle = float(args[i + 1])
        del args[i:i + 2]
    if "--rounds" in args:
        i = args.index("--rounds")
        rounds = int(args[i + 1])
        del args[i:i + 2]
    if "--sims" in args:
        i = args.index("--sims")
        sims = int(args[i + 1])
        del args[i:i + 2]
    probe, devsim, links, interval, seconds = args[0], args[1], int(args[2]), int(args[3]), float(args[4])
    probes = [probe] + args[5:]
    results = {p: [] for p in probes}
    keys = ("replies_s", "cycle_us", "rt_p50_ms", "rt_p99_ms", "gap_p50_ms", "gap_p99_ms", "load", "wait_us", "sim_cpu_pct", "sim_turn_p99_ms")
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(rounds):
            for p in probes:
                d = run(p, devsim, links, interval, seconds, tmp, sims, settle)
                results[p].append(d)
                print("round %d %s: %s (%d gaps)" % (r + 1, p, ", ".join("%s %.3f" % (k, d[k]) for k in keys),
                                                      d["gaps"]), flush=True)
    print("%d links x %d ms against %d simulator(s), %d round(s) of %.0f s, medians:" %
          (links, interval, sims, rounds, seconds))
    for p in probes:
        print("  %s: %s" % (p, ", ".join("%s %.3f" % (k, statistics.median(d[k] for d in results[p]))
                                         for k in keys)))


if __name__ == "__main__":
    main()
