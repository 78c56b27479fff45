#!/usr/bin/env python3
"""Measures the delay from a file write to the message at connected WebSocket
clients: connects N clients, writes the file W times, and prints the median
and maximum delay over every delivery, and the median of the slowest client
per write. Arrival is the kernel's receive time of the data (SO_TIMESTAMPNS),
so the time this one process takes to read 100 sockets in turn is not counted.

    client.py --port P --file PATH --clients N --writes W [--path /ws] [--marker]

With --marker a message counts only when it holds the text just written
(quarlet sends the file's text); without it any text message counts
(live-server sends "reload"). Standard library only; the WebSocket client is
the minimum a server needs: handshake, masked frames out, frames in.
"""
import argparse
import base64
import os
import selectors
import socket
import statistics
import struct
import sys
import time

GAP = 0.25  # seconds between writes: longer than live-server's default wait
SO_TIMESTAMPNS = 35  # Linux; SCM_TIMESTAMPNS has the same number


class Client:
    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: Upgrade\r\n"
                           f"Upgrade: websocket\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise SystemExit("handshake failed")
            self.buf += data
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise SystemExit("refused: " + head.decode(errors="replace"))
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.setblocking(False)
        self.arrived = 0

    def messages(self):
        """Reads what is there and returns the complete text messages; `arrived`
        is then the kernel's receive time of the data, in ns of the real-time
        clock."""
        try:
            data, ancillary, _, _ = self.sock.recvmsg(1 << 20, socket.CMSG_SPACE(16))
            if not data:
                raise SystemExit("server closed a connection")
            self.buf += data
            self.arrived = time.time_ns()
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
                    seconds, nanoseconds = struct.unpack("qq", value[:16])
                    self.arrived = seconds * 1_000_000_000 + nanoseconds
        except BlockingIOError:
            pass
        out = []
        while len(self.buf) >= 2:
            b0, b1 = self.buf[0], self.buf[1]
            n, off = b1 & 0x7F, 2
            if n == 126:
                if len(self.buf) < 4:
                    break
                n, off = struct.unpack(">H", self.buf[2:4])[0], 4
            elif n == 127:
                if len(self.buf) < 10:
                    break
                n, off = struct.unpack(">Q", self.buf[2:10])[0], 10
            if len(self.buf) < off + n:
                break
            payload, self.buf = self.buf[off:off + n], self.buf[off + n:]
            if b0 & 0x0F == 1:
                out.append(payload)
        return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--file", required=True)
    ap.add_argument("--clients", type=int, default=1)
    ap.add_argument("--writes", type=int, default=50)
    ap.add_argument("--path", default="/ws")
    ap.add_argument("--marker", action="store_true")
    args = ap.parse_args()

    clients = [Client(args.port, args.path) for _ in range(args.clients)]
    sel = selectors.DefaultSelector()
    for c in clients:
        sel.register(c.sock, selectors.EVENT_READ, c)

    def drain(seconds):
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            for key, _ in sel.select(left):
                key.data.messages()

    drain(0.5)  # greetings ("connected" from live-server)
    delays, slowest = [], []
    for i in range(args.writes):
        marker = f"write {i} {time.time_ns()}".encode()
        waiting = set(range(len(clients)))
        index = {c.sock: n for n, c in enumerate(clients)}
        start = time.time_ns()
        with open(args.file, "wb") as f:
            f.write(b"<!doctype html><p>" + marker + b"</p>\n")
        deadline = time.monotonic() + 10
        while waiting:
            if time.monotonic() > deadline:
                raise SystemExit(f"write {i}: {len(waiting)} clients got nothing")
            for key, _ in sel.select(0.5):
                got = key.data.messages()
                n = index[key.fileobj]
                if n in waiting and any(not args.marker or marker in m for m in got):
                    delays.append((key.data.arrived - start) / 1e6)
                    waiting.discard(n)
        slowest.append(max(delays[-len(clients):]))
        drain(GAP)  # late repeats of the same change are not counted

    print(f"median {statistics.median(delays):7.2f} ms   max {max(delays):7.2f} ms   "
          f"slowest client per write: median {statistics.median(slowest):7.2f} ms")


if __name__ == "__main__":
    sys.exit(main())
