#!/usr/bin/env python3
"""A paced HTTP/1.1 load: about RATE requests a second for SECONDS seconds
against one server, pipelined over a few keep-alive connections, so that the
server writes about RATE request lines a second to its output. Prints one
JSON line: requests sent, answers read, seconds.

    flood.py --port P [--rate 40000] [--seconds 10] [--connections 4]

Requests go out in small slices every 5 ms; a connection with more than
`--window` unanswered requests waits, so a server that cannot keep up is
not buried (the figure then shows the rate it reached)."""

import argparse
import json
import selectors
import socket
import time

END = b"\r\n\r\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--rate", type=float, default=40000)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--path", default="/")
    parser.add_argument("--window", type=int, default=4000)
    args = parser.parse_args()

    request = f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: flood\r\n\r\n".encode()
    selector = selectors.DefaultSelector()
    conns = []
    for _ in range(args.connections):
        s = socket.create_connection(("127.0.0.1", args.port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        conn = {"socket": s, "out": b"", "sent": 0, "answered": 0, "tail": b""}
        conns.append(conn)
        selector.register(s, selectors.EVENT_READ, conn)

    tick = 0.005
    start = time.monotonic()
    end = start + args.seconds
    due = 0.0  # requests owed so far, spread over the connections
    issued = 0
    next_tick = start
    while True:
        now = time.monotonic()
        if now >= next_tick and now < end:
            due = args.rate * (now - start)
            want = int(due) - issued
            if want > 0:
                share, extra = divmod(want, len(conns))
                for i, conn in enumerate(conns):
                    n = share + (1 if i < extra else 0)
                    room = args.window - (conn["sent"] - conn["answered"])
                    n = max(0, min(n, room))
                    conn["out"] += request * n
                    conn["sent"] += n
                    issued += n
                # What could not go out now is not owed later: the rate
                # reached is what the figure reports.
                issued = max(issued, int(due))
            next_tick += tick
        for conn in conns:
            if conn["out"]:
                try:
                    n = conn["socket"].send(conn["out"])
                    conn["out"] = conn["out"][n:]
                except BlockingIOError:
                    pass
        timeout = max(0.0, min(next_tick, end) - time.monotonic())
        if now >= end:
            outstanding = sum(c["sent"] - c["answered"] for c in conns)
            if outstanding == 0 or now > end + 5:
                break
            timeout = 0.05
        for key, _ in selector.select(timeout):
            conn = key.data
            try:
                data = conn["socket"].recv(1 << 20)
            except BlockingIOError:
                continue
            if not data:
                selector.unregister(conn["socket"])
                continue
            # Each answer's header ends once; a split marker is found with
            # the end of the previous read.
            joined = conn["tail"] + data
            conn["answered"] += joined.count(END)
            conn["tail"] = joined[-3:] if not joined.endswith(END) else b""
    seconds = min(time.monotonic(), end) - start
    for conn in conns:
        conn["socket"].close()
    print(json.dumps({
        "sent": sum(c["sent"] for c in conns),
        "answered": sum(c["answered"] for c in conns),
        "seconds": round(seconds, 3),
    }))


if __name__ == "__main__":
    main()
