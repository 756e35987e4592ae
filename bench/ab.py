#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The window's cost, this build against another revision's, turn about in one run.

    ab.py BUILD_DIR REV [--runs N] [--seconds S] [--interval MS] [--round-trips] [--startup]

Builds REV's harness and device simulator in a git worktree under
BUILD_DIR/ab/, then runs the two harnesses in turn, N times each (default 5),
against the simulator on 127.0.0.1 answering at once, each run with an Xvfb
of its own. Each run is measured as bench.py measures the loops: CPU and
wake-ups of every thread, and the X server's CPU, over a steady window of S
seconds (default 8) from a second after the connection. Prints the CPU per
cycle, the CPU and wake-ups per second and the X server's CPU per cycle of
every run, and their medians. Alternating the two spreads the machine's
noisier moments over both, and which goes first changes from run to run.
--interval sets the send interval (default 1;
500 is the default interval). --round-trips opens the Round trips window in
both harnesses, as bench.py does for its "Round trips window open" rows.
--startup times instead, 3 N times each, from the process's start to its
window shown.
"""
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402


def option(name, default):
    if name in sys.argv:
        return type(default)(sys.argv[sys.argv.index(name) + 1])
    return default


def build_revision(build, rev):
    root = os.path.join(build, "ab")
    src = os.path.join(root, "src-" + rev)
    if not os.path.isdir(src):
        os.makedirs(root, exist_ok=True)
        subprocess.run(["git", "worktree", "add", "--detach", src, rev], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--preset", "release"], cwd=src, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "release", "-j", "4", "--target", "tolvane-harness", "tolvane-devsim"],
                   cwd=src, check=True, stdout=subprocess.DEVNULL)
    return os.path.join(src, "build", "release")


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    runs, seconds, interval = option("--runs", 5), option("--seconds", 8.0), option("--interval", 1)
    args = [a for a in args if a not in (str(runs), str(seconds), str(int(seconds)), str(interval))]
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    here, rev = os.path.abspath(args[0]), args[1]
    round_trips = "--round-trips" in sys.argv
    loop = "Round trips open" if round_trips else "Tolvane"
    there = build_revision(here, rev)
    benches = {"this build": bench.Bench(here, False), rev: bench.Bench(there, False)}
    cycles = {name: [] for name in benches}
    first = benches["this build"]
    first.start_display()
    try:
        for b in benches.values():
            b.env, b.xvfb = first.env, first.xvfb
        for i in range(runs * 3 if "--startup" in sys.argv else 0):
            for name, b in benches.items():
                t0 = bench.now_us()
                out, _ = bench.run_child([b.harness, "--startup"], b.env, 30)
                d = bench.json.loads(out.strip().splitlines()[-1])
                cycles[name].append((d["shown_us"] - t0) / 1000.0)
        figures = {name: [] for name in benches}
        for i in range(0 if "--startup" in sys.argv else runs):
            # Which goes first changes from run to run: the first of a pair
            # was measured slower here, the same build against itself.
            for name, b in (list(benches.items()) if i % 2 == 0 else list(benches.items())[::-1]):
                lp = b.loops(interval, round_trips=round_trips, terminal=False)[loop]
                d = b.steady(lp["program"], lp["cmd"], seconds, env=lp["env"], watch=lp["watch"], x=lp["x"],
                             tree=lp["tree"])
                cycles[name].append(d["cycle_us"])
                figures[name].append(d)
                print("run %d, %s: %.1f µs per cycle, %.3f ms a second, %.1f wake-ups a second, X server %.1f µs "
                      "per cycle, %d replies" % (i + 1, name, d["cycle_us"], d["ms_per_s"], d["wakeups_per_s"],
                                                 d["x_cycle_us"], d["replies"]), flush=True)
    finally:
        first.stop_display()
    print()
    if "--startup" in sys.argv:
        for name, values in cycles.items():
            print("%s: median %.1f ms to the window shown (%s)" % (name, statistics.median(values),
                                                                ", ".join("%.1f" % v for v in values)))
        return 0
    for name, runs_of in figures.items():
        med = {k: statistics.median(d[k] for d in runs_of) for k in ("cycle_us", "ms_per_s", "wakeups_per_s",
                                                                      "x_cycle_us")}
        print("%s at %d ms: median %.1f µs per cycle (%s), %.3f ms a second, %.1f wake-ups a second, X server "
              "%.1f µs per cycle" % (name, interval, med["cycle_us"], ", ".join("%.1f" % d["cycle_us"] for d in runs_of),
                                     med["ms_per_s"], med["wakeups_per_s"], med["x_cycle_us"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
