"""Peak memory (VmHWM, and VmPeak where an announced size would show) of tulvex-server and tulvex-bridge
under the hostile-load fixtures; figures are printed, never asserted.

    python3 bench/memory/peak_rss.py [BUILD_DIR]      (default: build/)

A. 8 tunnel clients each announce a 250 MiB frame and send 1 KB of it (server).
B. 20 answers of 16 MiB relayed one after another by the client with 16 workers (bridge).
C. 50 public clients ask for a 16 MiB answer and never read it (server; the answers held are at most
   --max-buffered-per-tunnel, 32 MiB, and the tunnel is not read beyond that).
"""
import asyncio
import contextlib
import os
import socket
import struct
import sys
import time

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
os.environ["TULVEX_BUILD_DIR"] = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build"))
sys.path[:0] = [os.path.join(root, "tests", "server"), os.path.join(root, "tests", "integration")]

from peers import RawTunnel, Server, created  # noqa: E402
from test_end_to_end import Bridge, create, public  # noqa: E402
from local_service import LocalService  # noqa: E402


def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":")) // 1024


def announced_frames():
    server = Server()
    before = status(server.proc.pid, "VmPeak")

    async def go():
        raws = []
        for i in range(8):
            r = await RawTunnel.connect(server)
            await r.create(f"announce{i}")
            r.writer.write(bytes([0x81, 0xFF]) + struct.pack("!Q", 250 << 20) + b"\0\0\0\0" + b"x" * 1024)
            await r.writer.drain()
            raws.append(r)
        await asyncio.sleep(1)
        print(f"A server: VmHWM {status(server.proc.pid, 'VmHWM')} MiB, "
              f"VmPeak {before} -> {status(server.proc.pid, 'VmPeak')} MiB")
        for r in raws:
            r.close()
    asyncio.run(go())
    server.stop()


def large_answers():
    server, service, bridge = Server("--max-concurrent-per-tunnel", "16"), LocalService(), Bridge()
    assert create(bridge, server, service.port, "large")[0]
    for _ in range(20):
        status_code, _, body = public(server, "large", f"/size/{16 << 20}")
        assert status_code == 200 and len(body) == 16 << 20
    pid = bridge.proc.pid
    print(f"B bridge: VmHWM {status(pid, 'VmHWM')} MiB, RSS after {status(pid, 'VmRSS')} MiB")
    bridge.close()
    service.stop()
    server.stop()


def readers_that_never_read():
    # The request time-out is long enough that no answer times out while the client sends them all (about
    # 3 GB of JSON): a 504 would drop its answer, and the figure would no longer be that of held answers.
    server = Server("--max-in-flight", "64", "--request-timeout", "600")
    body_json = "[" + ",".join(["122"] * (16 << 20)) + "]"  # written once: 16 MiB of "z"

    async def go():
        c = await created(server, "big")
        socks = []
        for _ in range(50):
            s = socket.create_connection(("127.0.0.1", server.http_port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(f"GET / HTTP/1.1\r\nHost: {server.host('big')}\r\n\r\n".encode())
            socks.append(s)
        ids = [(await c.request())["request_id"] for _ in range(50)]

        async def answer_all():
            for rid in ids:
                await c.send('{"HttpResponse":{"request_id":"%s","status":200,"headers":[],"body":%s}}'
                             % (rid, body_json))
        # A server that bounds what it holds stops reading the tunnel, and the sends then wait.
        sender = asyncio.create_task(answer_all())
        # Until every answer has reached the server, or it reads no more: its figures then stop moving.
        last, steady = -1, 0
        while steady < 5 and not sender.done():
            await asyncio.sleep(1)
            now = status(server.proc.pid, "VmRSS")
            steady, last = (steady + 1, now) if now == last else (0, now)
        m = server.metrics()
        print(f"C server: VmHWM {status(server.proc.pid, 'VmHWM')} MiB, RSS {status(server.proc.pid, 'VmRSS')} MiB, "
              f"answers held {m.get('tulvex_answer_bytes_held', '?')} B, "
              f"all sent {sender.done()}, timed out {m['tulvex_requests_timed_out_total']}")
        for s in socks:
            s.close()
        sender.cancel()
        with contextlib.suppress(BaseException):
            await sender
        await c.close()
    asyncio.run(go())
    server.stop()


if __name__ == "__main__":
    print("build:", os.environ["TULVEX_BUILD_DIR"])
    announced_frames()
    large_answers()
    readers_that_never_read()
