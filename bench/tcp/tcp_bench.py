"""The TCP tunnel benchmark's body (bench/tcp/run.sh starts it): one tulvex-server with --tcp-ports, one
tulvex-bridge holding tcp tunnels to redis-server and to a raw local service, and the figures of one run."""
import json
import os
import random
import re
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

build, requests, connections = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
work = tempfile.mkdtemp()
procs = []


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def free_range(n):
    while True:
        base = random.randrange(20000, 60000 - n)
        try:
            held = []
            for p in range(base, base + n):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", p))
                held.append(s)
            return base, base + n - 1
        except OSError:
            pass
        finally:
            for s in held:
                s.close()


def wait_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on port {port}")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class Sink:
    """A local raw service: "down" sends 1 GiB then ends; anything else is read and counted, then the count is
    answered; "hold" keeps the connection open and idle."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self.one, args=(conn,), daemon=True).start()

    def one(self, conn):
        first = conn.recv(4)
        if first == b"down":
            block = b"\0" * (1 << 20)
            for _ in range(1024):
                conn.sendall(block)
            conn.close()
        elif first == b"hold":
            conn.sendall(b"ok")
            self.held.append(conn)
        else:
            n = len(first)
            buf = bytearray(1 << 20)
            while got := conn.recv_into(buf):
                n += got
            conn.sendall(str(n).encode())
            conn.close()


def main():
    low, high = free_range(4)
    tunnel_port = free_port()
    server = subprocess.Popen([os.path.join(build, "tulvex-server"), "--domain", "bench.test", "--quiet",
                               "--tunnel-listen", f"127.0.0.1:{tunnel_port}", "--http-listen", f"127.0.0.1:{free_port()}",
                               "--streams", "--tcp-ports", f"{low}-{high}", "--tcp-listen-host", "127.0.0.1",
                               "--max-tcp-connections", str(connections + 10), "--max-open-streams",
                               str(max(1000, connections + 10))],
                              stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "server.log"), "w"))
    procs.append(server)
    wait_port(tunnel_port)
    bridge = subprocess.Popen([os.path.join(build, "tulvex-bridge")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True, bufsize=1)
    procs.append(bridge)

    def tunnel(port, name):
        bridge.stdin.write(json.dumps({"id": name, "cmd": "create_tunnel", "args": {
            "protocol": "tcp", "localPort": port, "subdomain": name, "serverUrl": f"ws://127.0.0.1:{tunnel_port}",
            "authToken": ""}}) + "\n")
        answer = json.loads(bridge.stdout.readline())
        if "ok" not in answer:
            raise SystemExit(f"create_tunnel failed: {answer}")
        return int(answer["ok"]["public_url"].rsplit(":", 1)[1])

    # redis-benchmark through the tunnel and directly.
    redis_port = free_port()
    redis = subprocess.Popen(["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1", "--save", "",
                              "--appendonly", "no", "--dir", work], stdout=subprocess.DEVNULL)
    procs.append(redis)
    wait_port(redis_port)
    redis_public = tunnel(redis_port, "redis")

    def bench(port):
        out = subprocess.run(["redis-benchmark", "-p", str(port), "-c", "50", "-n", str(requests), "-t",
                              "ping,set,get", "-q"], capture_output=True, text=True, check=True).stdout
        figures = {}
        for line in out.replace("\r", "\n").splitlines():
            m = re.match(r"^(PING_INLINE|PING_MBULK|SET|GET): ([\d.]+) requests per second", line.strip())
            if m:
                figures[m.group(1)] = float(m.group(2))
        return figures
    direct = bench(redis_port)
    through = bench(redis_public)

    # Raw bytes each way, 1 GiB.
    sink = Sink()
    raw_public = tunnel(sink.port, "raw")
    s = socket.create_connection(("127.0.0.1", raw_public))
    block = b"\1" * (1 << 20)
    started = time.monotonic()
    s.sendall(b"upup")
    for _ in range(1024):
        s.sendall(block)
    s.shutdown(socket.SHUT_WR)
    answer = s.recv(64)
    up = (1 << 30) / (time.monotonic() - started) / 1e6
    assert int(answer) == (1 << 30) + 4, answer
    s.close()
    s = socket.create_connection(("127.0.0.1", raw_public))
    s.sendall(b"down")
    buf = bytearray(1 << 20)
    got = 0
    started = time.monotonic()
    while n := s.recv_into(buf):
        got += n
    down = got / (time.monotonic() - started) / 1e6
    assert got == 1 << 30, got
    s.close()

    # Memory per open connection: each one has carried a few bytes, then rests.
    time.sleep(0.5)
    server_before, bridge_before = rss_kib(server.pid), rss_kib(bridge.pid)
    held = []
    for _ in range(connections):
        c = socket.create_connection(("127.0.0.1", raw_public))
        c.sendall(b"hold")
        held.append(c)
    for c in held:
        assert c.recv(2) == b"ok"
    time.sleep(0.5)
    per_server = (rss_kib(server.pid) - server_before) / connections
    per_bridge = (rss_kib(bridge.pid) - bridge_before) / connections
    for c in held:
        c.close()

    print()
    print("| figure | through the tunnel | direct | ratio |")
    print("|---|---:|---:|---:|")
    for name in ("PING_INLINE", "PING_MBULK", "SET", "GET"):
        if name in direct and name in through:
            print(f"| redis-benchmark {name}, requests/s (50 clients) | {through[name]:,.0f} | {direct[name]:,.0f} | "
                  f"{through[name] / direct[name]:.2f}x |")
    print(f"| raw bytes up (public client to local service), MB/s | {up:,.0f} | | |")
    print(f"| raw bytes down (local service to public client), MB/s | {down:,.0f} | | |")
    print(f"| memory per open tcp connection, server / bridge (KiB, {connections} open) | "
          f"{per_server:.1f} / {per_bridge:.1f} | | |")
    print()
    print("goals: redis-benchmark through / direct >= 0.5x, raw >= 500 MB/s each way, < 64 KiB per connection")


try:
    main()
finally:
    for p in procs:
        p.kill()
        p.wait()
    shutil.rmtree(work, ignore_errors=True)
