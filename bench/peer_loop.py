#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The plain poll loop that people write instead of a monitor: one socket,
send the request, wait for the reply with select, sleep to the next tick of an
absolute schedule. Loopback only.

    peer_loop.py PORT INTERVAL_MS SECONDS [TIMEOUT_MS] [--print]

Prints one JSON line: requests sent, replies received, time-outs. With
--print it also prints each reply as a dated line, as a terminal shows it
("21/12/2026 05:50:01 ==>19256"), flushed at once.
"""
import json
import select
import socket
import sys
import time


def main():
    args = [a for a in sys.argv[1:] if a != "--print"]
    show = len(args) < len(sys.argv) - 1
    port, interval_ms, seconds = int(args[0]), float(args[1]), float(args[2])
    timeout_s = (float(args[3]) if len(args) > 3 else 5000.0) / 1000.0
    interval = interval_ms / 1000.0
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sent = replies = timeouts = 0
    start = time.monotonic()
    deadline = start + interval
    end = start + seconds
    while deadline < end:
        now = time.monotonic()
        if deadline > now:
            time.sleep(deadline - now)
        s.sendall(b"19256")
        sent += 1
        ready, _, _ = select.select([s], [], [], timeout_s)
        if ready:
            reply = s.recv(65536)
            if not reply:
                break
            replies += 1
            if show:
                sys.stdout.write(time.strftime("%d/%m/%Y %H:%M:%S ==>") + reply.decode("latin-1").rstrip("\r\n")
                                 + "\n")
                sys.stdout.flush()
        else:
            timeouts += 1
        deadline += interval
        # A tick that is already past is skipped, as a timer would.
        now = time.monotonic()
        while deadline < now:
            deadline += interval
    s.close()
    print(json.dumps({"sent": sent, "replies": replies, "timeouts": timeouts}))


if __name__ == "__main__":
    main()
