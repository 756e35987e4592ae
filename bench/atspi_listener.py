#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""A listener on the desktop accessibility bus (AT-SPI) that hears what a
screen reader hears from the window, for the benchmarks.

    atspi_listener.py --status FILE [--list NAME] [--focus] -- COMMAND ...

Registers for the events a screen reader listens to, then starts COMMAND
(the window; run inside the same D-Bus session, with the toolkit's bridge
on) and counts every event it hears, by kind. Once the window is on the bus
it finds its list called NAME (Receive unless told) and, with --focus, gives that list the focus
through the bus (the Component's grabFocus), as an operator moving there
with a screen reader does; it waits until the list says it is focused.

It writes one JSON object a line to FILE: {"ready": ...} once it has found
(and focused) the list, and {"counts": {...}, "mark": N} each time it is sent
SIGUSR1 (N counts from 1), so that the events heard between two moments are
the difference of two marks. It ends when COMMAND ends, with its status, and
on SIGTERM ends COMMAND.

Run on Debian's /usr/bin/python3, which has pyatspi.
"""
import json
import os
import signal
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import GLib  # noqa: E402

import pyatspi  # noqa: E402

# What a screen reader registers for (Orca's list, give or take): the focus,
# every change of state (focused, selected, defunct ...), selection and
# active descendant, children, names and descriptions, text, values, windows.
EVENTS = (
    "focus:",
    "object:state-changed",
    "object:selection-changed",
    "object:active-descendant-changed",
    "object:children-changed",
    "object:property-change",
    "object:text-changed",
    "object:text-caret-moved",
    "object:text-selection-changed",
    "object:text-attributes-changed",
    "object:value-changed",
    "object:row-reordered",
    "object:column-reordered",
    "object:model-changed",
    "object:announcement",
    "window:activate",
    "window:deactivate",
    "window:create",
    "window:destroy",
    "document:load-complete",
)

LIST_ROLES = (pyatspi.ROLE_LIST, pyatspi.ROLE_LIST_BOX, pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE, pyatspi.ROLE_TREE_TABLE)


class Listener:
    def __init__(self, status_path, focus_name, list_name, command):
        self.status = open(status_path, "a", buffering=1)
        self.focus = focus_name is not None
        self.list_name = list_name
        self.command = command
        self.counts = {}
        self.marks = 0
        self.child = None
        self.app = None
        self.target = None
        self.started = time.monotonic()
        self.waiting = "the window to start"
        self.done_looking = False
        self.rc = 1

    def write(self, obj):
        self.status.write(json.dumps(obj) + "\n")

    def heard(self, event):
        kind = event.type
        self.counts[kind] = self.counts.get(kind, 0) + 1

    def mark(self):
        self.marks += 1
        self.write({"mark": self.marks, "t_us": time.monotonic_ns() // 1000, "counts": dict(self.counts)})
        return GLib.SOURCE_CONTINUE

    def find(self, node, predicate, depth=0):
        """A node of the tree under node; the lines of a list are not searched."""
        if node is None or depth > 30:
            return None
        try:
            if predicate(node):
                return node
            if node.getRole() in LIST_ROLES:
                return None
            for i in range(node.childCount):
                hit = self.find(node.getChildAtIndex(i), predicate, depth + 1)
                if hit is not None:
                    return hit
        except Exception:  # a node gone while it was read
            return None
        return None

    def look(self):
        """Until the window is active and the list found (and focused)."""
        if self.done_looking:
            return GLib.SOURCE_REMOVE
        if time.monotonic() - self.started > 15:
            self.write({"ready": False, "why": "in 15 s: " + self.waiting})
            self.done_looking = True
            return GLib.SOURCE_REMOVE
        try:
            if self.app is None:
                self.waiting = "the window was not on the bus"
                desktop = pyatspi.Registry.getDesktop(0)
                for i in range(desktop.childCount):
                    app = desktop.getChildAtIndex(i)
                    if app is not None and app.get_process_id() == self.child.pid:
                        self.app = app
                if self.app is None:
                    return GLib.SOURCE_CONTINUE
            if self.target is None:
                self.waiting = "no list called %r" % self.list_name
                self.target = self.find(self.app, lambda n: n.name == self.list_name and n.getRole() in LIST_ROLES)
                if self.target is None:
                    return GLib.SOURCE_CONTINUE
            self.waiting = "the window was not active"
            if self.find(self.app, lambda n: n.getRole() == pyatspi.ROLE_FRAME and
                         n.getState().contains(pyatspi.STATE_ACTIVE)) is None:
                return GLib.SOURCE_CONTINUE
            if self.focus and not self.target.getState().contains(pyatspi.STATE_FOCUSED):
                self.waiting = "the list did not take the focus"
                self.target.queryComponent().grabFocus()
                return GLib.SOURCE_CONTINUE
            # Where the focus is (a list's lines are not searched).
            focused = self.find(self.app, lambda n: n.getState().contains(pyatspi.STATE_FOCUSED))
            focus_on = "%s (%s)" % (focused.name, focused.getRoleName()) if focused is not None else None
        except Exception as e:  # the window still coming up
            self.waiting += " (%s)" % e
            return GLib.SOURCE_CONTINUE
        self.write({"ready": True, "focus_on": focus_on, "after_s": round(time.monotonic() - self.started, 3)})
        self.done_looking = True
        return GLib.SOURCE_REMOVE

    def child_ended(self, pid, status):
        self.rc = os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status
        if not self.done_looking:
            self.write({"ready": False, "why": "the window ended before the listener was ready: " + self.waiting})
            self.done_looking = True
        self.mark()
        pyatspi.Registry.stop()

    def stop_child(self):
        if self.child and self.child.poll() is None:
            self.child.terminate()
        return GLib.SOURCE_CONTINUE

    def run(self):
        pyatspi.Registry.registerEventListener(self.heard, *EVENTS)
        self.child = subprocess.Popen(self.command)
        GLib.child_watch_add(GLib.PRIORITY_DEFAULT, self.child.pid, self.child_ended)
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGUSR1, self.mark)
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, self.stop_child)
        GLib.timeout_add(100, self.look)
        # No idle callback to hand over the interpreter: this process has one thread.
        pyatspi.Registry.start(gil=False)
        self.child.returncode = self.rc
        return self.rc if self.rc >= 0 else 1


def main(argv):
    status, focus, name, command = None, None, "Receive", []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "--":
            command = argv[i + 1:]
            break
        if a == "--status" and i + 1 < len(argv):
            status, i = argv[i + 1], i + 2
        elif a == "--focus":
            focus, i = True, i + 1
        elif a == "--list" and i + 1 < len(argv):
            name, i = argv[i + 1], i + 2
        else:
            print(__doc__, file=sys.stderr)
            return 2
    if not status or not command:
        print(__doc__, file=sys.stderr)
        return 2
    return Listener(status, focus, name, command).run()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
