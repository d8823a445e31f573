#!/usr/bin/python3
"""Memory of idle WebSockets over TLS (or plain, for the comparison).

Opens --count authenticated WebSockets to zerv with tokens from --tokens
(one per line, used in turn), reads everything the server sends until it has
been quiet for a second, and prints one JSON line with the server's VmRSS
before and after and the difference per connection. Only the standard
library: the TLS figures need no build of a load tool.

  tls_idle.py --url https://127.0.0.1:PORT --tokens FILE --count 2000 --server-pid PID
"""
import argparse
import json
import selectors
import socket
import ssl
import sys
import time
import urllib.parse


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--tokens", required=True)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--server-pid", type=int, default=0)
    ap.add_argument("--hold", type=float, default=2.0)
    # Connections per second (0: as fast as they go). Give plain and TLS runs
    # the same pace: a fast arrival counts as a storm, after which the server
    # hands free heap memory back, and the figures would not compare.
    ap.add_argument("--rate", type=float, default=0)
    a = ap.parse_args()

    u = urllib.parse.urlparse(a.url)
    secure = u.scheme == "https"
    tokens = [t.strip() for t in open(a.tokens) if t.strip()]
    ctx = None
    if secure:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE

    sel = selectors.DefaultSelector()
    before = rss_kib(a.server_pid) if a.server_pid else 0
    t0 = time.time()
    conns = []
    received = 0
    for i in range(a.count):
        if a.rate > 0:
            pause = t0 + i / a.rate - time.time()
            if pause > 0:
                time.sleep(pause)
        s = socket.create_connection((u.hostname, u.port))
        if secure:
            s = ctx.wrap_socket(s, server_hostname=u.hostname)
        req = (
            f"GET /api/ws?token={tokens[i % len(tokens)]} HTTP/1.1\r\nHost: {u.hostname}\r\n"
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
        )
        s.sendall(req.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                sys.exit(f"connection {i} closed during the upgrade")
            head += chunk
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            sys.exit(f"connection {i} refused: {head[:200]!r}")
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        conns.append(s)
        # Keep up with the presence announcements while connecting.
        for key, _ in sel.select(0):
            received += drain(key.fileobj)
    connect_s = time.time() - t0
    quiet_since = time.time()
    while time.time() - quiet_since < 1.0:
        events = sel.select(0.2)
        for key, _ in events:
            n = drain(key.fileobj)
            if n:
                received += n
                quiet_since = time.time()
    time.sleep(a.hold)
    after = rss_kib(a.server_pid) if a.server_pid else 0
    out = {
        "cmd": "tls_idle" if secure else "idle",
        "connections": len(conns),
        "connect_s": round(connect_s, 2),
        "bytes_received": received,
        "rss_before_kib": before,
        "rss_after_kib": after,
        "kib_per_connection": round((after - before) / max(1, len(conns)), 2),
    }
    print(json.dumps(out))
    for s in conns:
        s.close()


def drain(s):
    n = 0
    while True:
        try:
            chunk = s.recv(65536)
        except (BlockingIOError, ssl.SSLWantReadError):
            return n
        if not chunk:
            return n
        n += len(chunk)


if __name__ == "__main__":
    main()
