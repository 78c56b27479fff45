#!/usr/bin/env python3
"""Resident memory of a server holding many idle keep-alive connections.

Opens COUNT connections, makes one request on each and reads its whole
answer, then leaves them all open and idle; measures the resident size of
the server's processes before, while they are open, and after they have
been closed. Repeats that for several bursts, so that memory which is not
given back shows as growth from one burst to the next.

    idle_clients.py --port P --pids 1,2 [--count 10000] [--bursts 3]

Prints one line per measurement, for bench/run.sh to read:
    before <KiB>
    burst <n> open <KiB> closed <KiB> seconds <time to open all>
"""

import argparse
import resource
import selectors
import socket
import sys
import time


def resident_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def header_end(data):
    end = data.find(b"\r\n\r\n")
    return -1 if end < 0 else end + 4


def answer_complete(data):
    end = header_end(data)
    if end < 0:
        return False
    length = 0
    for line in data[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return len(data) >= end + length


def open_idle(host, port, path, count, deadline):
    """Returns the open sockets once every one has its whole answer."""
    request = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    sockets = []
    pending = 0
    # Connect in slices, so that the listen queue of neither server overflows
    # (this measures memory, not how a burst of connects is taken).
    slice_size = 256
    opened = 0
    while opened < count or pending:
        while opened < count and pending < slice_size:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex((host, port))
            sockets.append(s)
            sel.register(s, selectors.EVENT_WRITE, [b"", False])
            opened += 1
            pending += 1
        if time.monotonic() > deadline:
            raise SystemExit(f"only {opened - pending} of {count} connections answered in time")
        for key, events in sel.select(timeout=1.0):
            s, state = key.fileobj, key.data
            if not state[1]:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    raise SystemExit("a connection failed")
                s.send(request)
                state[1] = True
                sel.modify(s, selectors.EVENT_READ, state)
                continue
            chunk = s.recv(65536)
            if not chunk:
                raise SystemExit("the server closed a connection before answering")
            state[0] += chunk
            if answer_complete(state[0]):
                sel.unregister(s)
                pending -= 1
    sel.close()
    return sockets


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--path", default="/1kb.html")
    p.add_argument("--pids", required=True, help="comma-separated pids whose RSS is summed")
    p.add_argument("--count", type=int, default=10000)
    p.add_argument("--bursts", type=int, default=3)
    p.add_argument("--settle", type=float, default=2.0, help="seconds to wait after closing")
    args = p.parse_args()
    pids = [int(x) for x in args.pids.split(",") if x]

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < args.count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, args.count + 64), hard))

    print(f"before {resident_kib(pids)}", flush=True)
    for burst in range(1, args.bursts + 1):
        started = time.monotonic()
        sockets = open_idle(args.host, args.port, args.path, args.count, started + 120)
        took = time.monotonic() - started
        time.sleep(0.5)
        at_open = resident_kib(pids)
        for s in sockets:
            s.close()
        time.sleep(args.settle)
        print(f"burst {burst} open {at_open} closed {resident_kib(pids)} seconds {took:.2f}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
