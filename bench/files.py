#!/usr/bin/env python3
"""File-route measurements for zerv: memory held while a 10 MiB file is
uploaded, resumable upload rate against dd writing the same chunks, and
download rate of stored 1 MiB and 10 MiB files over 16 connections.

Usage: bench/files.py path/to/zerv   (a Release build; loopback only)
"""
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

MiB = 1048576


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def connect(port):
    # No Nagle delay: a body sent in pieces would otherwise wait for delayed ACKs.
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.connect()
    c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return c


def call(port, method, path, body=None, headers=None):
    c = connect(port)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def login(port, name):
    key = Ed25519PrivateKey.generate()
    pub = key.public_key().public_bytes(serialization.Encoding.Raw,
                                        serialization.PublicFormat.Raw).hex()
    st, b = call(port, "POST", "/api/auth/challenge",
                 json.dumps({"public_key": pub, "username": name}),
                 {"Content-Type": "application/json"})
    nonce = json.loads(b)["nonce"]
    sig = key.sign(bytes.fromhex(nonce)).hex()
    st, b = call(port, "POST", "/api/auth/verify",
                 json.dumps({"public_key": pub, "nonce": nonce, "signature": sig}),
                 {"Content-Type": "application/json"})
    return json.loads(b)["access_token"]


def png(n):
    head = b"\x89PNG\r\n\x1a\n"
    return head + os.urandom(n - len(head))


def upload_single(port, token, data, name="f.png"):
    boundary = "benchBoundary42"
    pre = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
           f"filename=\"{name}\"\r\n\r\n").encode()
    post = f"\r\n--{boundary}--\r\n".encode()
    c = connect(port)
    c.putrequest("POST", "/api/upload")
    c.putheader("Authorization", "Bearer " + token)
    c.putheader("Content-Type", "multipart/form-data; boundary=" + boundary)
    c.putheader("Content-Length", str(len(pre) + len(data) + len(post)))
    c.endheaders()
    c.send(pre)
    for i in range(0, len(data), 65536):  # like a client reading from disk
        c.send(data[i:i + 65536])
    c.send(post)
    r = c.getresponse()
    body = r.read()
    c.close()
    assert r.status == 201, body
    return json.loads(body)["filename"]


def main():
    zerv = os.path.abspath(sys.argv[1])
    tmp = tempfile.mkdtemp(prefix="zerv-files-bench-")
    port = free_port()
    with open(os.path.join(tmp, "zerv.toml"), "w") as f:
        f.write(f"""[server]\nhost = "127.0.0.1"\nport = {port}\n
[database]\npath = "{tmp}/zerv.db"\n
[uploads]\ndir = "{tmp}/uploads"\nmax_size_mb = 20\n
[auth]\njwt_secret = "bench-secret-bench-secret-bench-secret"\n
[registration]\nopen = true\n
[gameservers]\ndata_dir = "{tmp}/gs/data"\n
[ratelimit]\nrequests_per_second = 100000.0\nburst = 100000\n""")
    proc = subprocess.Popen([zerv, os.path.join(tmp, "zerv.toml")], cwd=tmp,
                            stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                if call(port, "GET", "/api/health")[0] == 200:
                    break
            except OSError:
                time.sleep(0.05)
        token = login(port, "bench")
        results = {}

        # Memory: peak RSS growth while a 10 MiB file is uploaded (after a warm-up upload).
        data = png(10 * MiB)
        upload_single(port, token, png(1 * MiB))
        base = rss_kib(proc.pid)
        peak = [base]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], rss_kib(proc.pid))
                time.sleep(0.002)

        t = threading.Thread(target=sample)
        t.start()
        t0 = time.perf_counter()
        big = upload_single(port, token, data)
        single_s = time.perf_counter() - t0
        stop.set()
        t.join()
        results["upload_10MiB_rss_growth_KiB"] = peak[0] - base
        results["upload_10MiB_single_MiB_per_s"] = round(10 / single_s, 1)

        # Resumable: 10 MiB in 256 KiB chunks over one connection, against dd of the same chunks.
        chunk = 262144
        rates = []
        for _ in range(3):
            st, b = call(port, "POST", "/api/upload/init",
                         json.dumps({"filename": "r.png", "size": len(data)}),
                         {"Authorization": "Bearer " + token, "Content-Type": "application/json"})
            uid = json.loads(b)["upload_id"]
            c = connect(port)
            t0 = time.perf_counter()
            for off in range(0, len(data), chunk):
                c.request("PATCH", "/api/upload/" + uid, body=data[off:off + chunk],
                          headers={"Authorization": "Bearer " + token,
                                   "Upload-Offset": str(off)})
                r = c.getresponse()
                r.read()
                assert r.status in (200, 201), r.status
            rates.append(10 / (time.perf_counter() - t0))
            c.close()
        results["resumable_10MiB_256KiB_MiB_per_s"] = round(sorted(rates)[1], 1)
        src = os.path.join(tmp, "src.bin")
        with open(src, "wb") as f:
            f.write(data)
        dd_rates = []
        for _ in range(3):
            t0 = time.perf_counter()
            subprocess.run(["dd", f"if={src}", f"of={tmp}/dd.out", "bs=262144",
                            "conv=notrunc"], check=True, stderr=subprocess.DEVNULL)
            dd_rates.append(10 / (time.perf_counter() - t0))
        results["dd_10MiB_256KiB_MiB_per_s"] = round(sorted(dd_rates)[1], 1)

        # Downloads: 16 connections, each fetching the file repeatedly for 3 seconds.
        small = upload_single(port, token, png(1 * MiB))
        for label, name, size in (("1MiB", small, 1), ("10MiB", big, 10)):
            done = [0]
            lock = threading.Lock()
            end = time.perf_counter() + 3

            def worker():
                c = connect(port)
                n = 0
                while time.perf_counter() < end:
                    c.request("GET", "/api/uploads/" + name)
                    r = c.getresponse()
                    while r.read(1 << 20):
                        pass
                    n += 1
                with lock:
                    done[0] += n

            ts = [threading.Thread(target=worker) for _ in range(16)]
            t0 = time.perf_counter()
            for x in ts:
                x.start()
            for x in ts:
                x.join()
            el = time.perf_counter() - t0
            results[f"download_{label}_16conn_MiB_per_s"] = round(done[0] * size / el, 1)
        print(json.dumps(results, indent=1))
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
