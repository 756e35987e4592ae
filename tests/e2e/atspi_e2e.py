#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The built program, driven from outside through the desktop accessibility
interface (AT-SPI), against the device simulator on 127.0.0.1.

Run inside a D-Bus session and an X display, for example:
  dbus-run-session -- xvfb-run -a /usr/bin/python3 atspi_e2e.py --tolvane T --devsim D
"""
import argparse
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pyatspi

LOOPBACK = "127.0.0.1"


def free_port():
    # Below the kernel's local-port range, so an attempt can never meet itself.
    for _ in range(200):
        port = random.randint(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind((LOOPBACK, port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


def wait_for(what, predicate, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def find(node, predicate, depth=0):
    if node is None or depth > 30:
        return None
    try:
        if predicate(node):
            return node
        for i in range(node.childCount):
            hit = find(node.getChildAtIndex(i), predicate, depth + 1)
            if hit is not None:
                return hit
    except Exception:
        return None
    return None


def by_name_and_role(app, name, roles):
    return wait_for(
        "the control " + repr(name),
        lambda: find(app, lambda n: n.name == name and n.getRole() in roles),
        20,
    )


def do_action(node, names):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i).lower() in names:
            action.doAction(i)
            return
    raise AssertionError("no action among %s on %s" % (names, node.name))


def set_text(node, text):
    node.queryEditableText().setTextContents(text)
    got = node.queryText().getText(0, -1)
    if got != text:
        raise AssertionError("the field reads %r, not %r" % (got, text))


def requests(log_path):
    out = []
    with open(log_path) as f:
        for line in f:
            o = json.loads(line)
            if o.get("event") == "request":
                out.append(o)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tolvane", required=True)
    ap.add_argument("--devsim", required=True)
    ap.add_argument("--version", required=True)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="tolvane-atspi-") as work:
        return run(args, work)


def run(args, work):
    log = os.path.join(work, "devsim.log")
    port = free_port()
    sim = subprocess.Popen(
        [args.devsim, "--host", LOOPBACK, "--port", str(port), "--answer", "echo", "--crlf", "--log", log],
        stdout=subprocess.PIPE,
    )
    sim.stdout.readline()  # the listening line

    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
    env.pop("QT_QPA_PLATFORM", None)  # a real X window
    app_proc = subprocess.Popen([args.tolvane, "--no-remember"], env=env)
    try:
        desktop = pyatspi.Registry.getDesktop(0)
        app = wait_for(
            "the program on the accessibility bus",
            lambda: find(desktop, lambda n: n.getRole() == pyatspi.ROLE_APPLICATION and "tolvane" in n.name.lower()),
            30,
        )
        window = wait_for("its window", lambda: find(app, lambda n: n.getRole() == pyatspi.ROLE_FRAME
                                                          or n.getRole() == pyatspi.ROLE_WINDOW), 20)
        print("window:", window.name)
        assert window.name == "Tolvane   Ver " + args.version, window.name

        text_roles = (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY)
        address = by_name_and_role(app, "Device address", text_roles)
        set_text(address, LOOPBACK)
        set_text(by_name_and_role(app, "Port", text_roles), str(port))
        # Loopback only: the field must read 127.0.0.1 before Connect is ticked.
        assert address.queryText().getText(0, -1) == LOOPBACK

        connect = by_name_and_role(app, "Connect", (pyatspi.ROLE_CHECK_BOX,))
        do_action(connect, ("toggle", "press", "click"))
        wait_for("Connect ticked", lambda: connect.getState().contains(pyatspi.STATE_CHECKED), 5)

        got = wait_for("six requests", lambda: (lambda r: r if len(r) >= 6 else None)(requests(log)), 15)
        data = {r["data"] for r in got}
        assert data == {"19256"}, data
        gaps = [(b["t_us"] - a["t_us"]) / 1000.0 for a, b in zip(got[1:], got[2:])]
        print("request gaps (ms):", ", ".join("%.0f" % g for g in gaps))
        assert all(350 <= g <= 800 for g in gaps), gaps

        receive = by_name_and_role(app, "Receive", (pyatspi.ROLE_LIST, pyatspi.ROLE_LIST_BOX, pyatspi.ROLE_TABLE,
                                                   pyatspi.ROLE_TREE))
        lines = wait_for("reply lines", lambda: [receive.getChildAtIndex(i).name for i in range(receive.childCount)]
                         or None, 10)
        print("last reply line:", repr(lines[-1]))
        assert "==>19256" in lines[-1], lines
        # Each reply line's description gives its time and round trip.
        note = receive.getChildAtIndex(receive.childCount - 1).description
        print("its description:", repr(note))
        assert re.fullmatch(r"\d\d:\d\d:\d\d\.\d{3}, round trip \d+\.\d{3} ms", note), note
        # The run indicator's description is the run's statistics.
        run = find(app, lambda n: n.name == "Run indicator")
        assert run is not None, "no run indicator"
        # A role the screen reader can say: a picture, not an unknown object.
        assert run.getRole() == pyatspi.ROLE_IMAGE, run.getRoleName()
        assert run.description.startswith("Since the window opened:\n  requests "), run.description
        assert "availability 100.00 %" in run.description, run.description

        do_action(connect, ("toggle", "press", "click"))
        wait_for("Connect unticked", lambda: not connect.getState().contains(pyatspi.STATE_CHECKED), 5)
        print("atspi e2e: passed")
        return 0
    finally:
        app_proc.terminate()
        try:
            app_proc.wait(5)
        except subprocess.TimeoutExpired:
            app_proc.kill()
        sim.send_signal(signal.SIGTERM)
        summary = sim.communicate(timeout=5)[0].decode().strip().splitlines()
        print(summary[-1] if summary else "no summary")


if __name__ == "__main__":
    sys.exit(main())
