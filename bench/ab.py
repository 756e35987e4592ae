#!/usr/bin/env python3
"""CPU per request/reply cycle at 1 ms, and start-up, this build against another revision's, in one run.

    ab.py BUILD_DIR REV [--runs N] [--seconds S] [--startup]

Builds REV's harness and device simulator in a git worktree under
BUILD_DIR/ab/, then runs the two harnesses in turn, N times each (default 5)
for S seconds (default 10), against the simulator on 127.0.0.1 answering at
once, in the same Xvfb display, and prints the CPU per cycle of every run and
the medians. Alternating the two spreads the machine's noisier moments over
both. --startup times instead, 3 N times each, from the process's start to
its window shown.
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
    subprocess.run(["cmake", "--build", "--preset", "release", "--target", "tolvane-harness", "tolvane-devsim"],
                   cwd=src, check=True, stdout=subprocess.DEVNULL)
    return os.path.join(src, "build", "release")


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    runs, seconds = option("--runs", 5), option("--seconds", 10.0)
    args = [a for a in args if a not in (str(runs), str(seconds), str(int(seconds)))]
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    here, rev = os.path.abspath(args[0]), args[1]
    there = build_revision(here, rev)
    benches = {"this build": bench.Bench(here, False), rev: bench.Bench(there, False)}
    cycles = {name: [] for name in benches}
    first = benches["this build"]
    first.start_display()
    try:
        for b in benches.values():
            b.env = first.env
        for i in range(runs * 3 if "--startup" in sys.argv else 0):
            for name, b in benches.items():
                t0 = bench.now_us()
                out, _ = bench.run_child([b.harness, "--startup"], b.env, 30)
                d = bench.json.loads(out.strip().splitlines()[-1])
                cycles[name].append((d["shown_us"] - t0) / 1000.0)
        for i in range(0 if "--startup" in sys.argv else runs):
            for name, b in benches.items():
                d, _ = b.harness_run(["--answer", "echo", "--crlf"], ["--interval", "1"], seconds)
                us = d["cpu_s"] / max(1, d["replies"]) * 1e6
                cycles[name].append(us)
                print("run %d, %s: %.0f µs per cycle, %d replies" % (i + 1, name, us, d["replies"]), flush=True)
    finally:
        first.stop_display()
    print()
    unit = "ms to the window shown" if "--startup" in sys.argv else "µs per cycle"
    for name, values in cycles.items():
        print("%s: median %.1f %s (%s)" % (name, statistics.median(values), unit,
                                          ", ".join("%.1f" % v for v in values)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
