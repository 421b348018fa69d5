"""What a streams tunnel adds to live traffic, one run: WebSocket echo round trips and Server-Sent Events
latency through the tunnel against the same services reached directly, and one 1 GiB upload with the
peak RSS growth of the server and of the client.

Usage: live.py BRIDGE TUNNEL_URL PUBLIC_PORT DOMAIN SERVER_PID   (environment: UPLOAD_MIB, default 1024)
The local services run here; tulvex-bridge (the real client) holds one tunnel per service."""
import asyncio
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

import websockets

bridge_path, tunnel_url, public_port, domain, server_pid = sys.argv[1:6]
public_port = int(public_port)
ROUNDS = 2000
EVENTS = 400
UPLOAD = int(os.environ.get("UPLOAD_MIB", "1024")) << 20


def hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS"))


def listener():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            raise ConnectionError("closed before the head")
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def sse_service(sock):
    """Each connection gets an event every 5 ms carrying the time it was sent."""
    def one(conn):
        with conn:
            try:
                read_head(conn)
            except ConnectionError:
                return  # the app's check that something listens: a connection with nothing sent
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n")
            try:
                for _ in range(EVENTS):
                    event = f"data: {time.perf_counter_ns()}\n\n".encode()
                    conn.sendall(f"{len(event):x}\r\n".encode() + event + b"\r\n")
                    time.sleep(0.005)
                conn.sendall(b"0\r\n\r\n")
            except OSError:
                pass
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=one, args=(conn,), daemon=True).start()


def upload_sink(sock):
    """Reads a body of the announced length and answers with its size."""
    while True:
        conn, _ = sock.accept()
        with conn:
            try:
                head, rest = read_head(conn)
            except ConnectionError:
                continue  # the app's check that something listens
            length = next(int(line.split(":", 1)[1]) for line in head.split("\r\n")
                          if line.lower().startswith("content-length:"))
            got = len(rest)
            while got < length:
                piece = conn.recv(1 << 20)
                if not piece:
                    break
                got += len(piece)
            body = str(got).encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def sse_latencies(port, host):
    """Microseconds from an event's sending to its arrival, per event."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /events HTTP/1.1\r\nHost: {host}\r\nAccept: text/event-stream\r\n\r\n".encode())
    out, buffer = [], b""
    with s:
        while len(out) < EVENTS:
            piece = s.recv(65536)
            if not piece:
                break
            now = time.perf_counter_ns()
            buffer += piece
            while b"data: " in buffer and b"\n\n" in buffer.split(b"data: ", 1)[1]:
                _, _, rest = buffer.partition(b"data: ")
                value, _, buffer = rest.partition(b"\n\n")
                out.append((now - int(value)) / 1000)
    return out


async def ws_round_trips(url, port):
    async with websockets.connect(url, host="127.0.0.1", port=port, max_size=None, compression=None) as ws:
        times = []
        for _ in range(ROUNDS):
            started = time.perf_counter_ns()
            await ws.send("x" * 32)
            await ws.recv()
            times.append((time.perf_counter_ns() - started) / 1000)
        return times


async def ws_echo(ws, path=None):
    async for message in ws:
        await ws.send(message)


def upload(port, host):
    s = socket.create_connection(("127.0.0.1", port))
    chunk = b"\0" * (1 << 20)
    with s:
        started = time.monotonic()
        s.sendall(f"POST /up HTTP/1.1\r\nHost: {host}\r\nContent-Length: {UPLOAD}\r\n\r\n".encode())
        for _ in range(UPLOAD >> 20):
            s.sendall(chunk)
        answer = b""
        while not answer.endswith(str(UPLOAD).encode()):
            piece = s.recv(65536)
            if not piece:
                break
            answer += piece
        took = time.monotonic() - started
    return answer, took


async def main():
    ws_server = await websockets.serve(ws_echo, "127.0.0.1", 0, max_size=None, compression=None)
    ws_port = ws_server.sockets[0].getsockname()[1]
    sse, sink = listener(), listener()
    threading.Thread(target=sse_service, args=(sse,), daemon=True).start()
    threading.Thread(target=upload_sink, args=(sink,), daemon=True).start()

    bridge = subprocess.Popen([bridge_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    for i, (name, port) in enumerate([("ws", ws_port), ("sse", sse.getsockname()[1]),
                                      ("up", sink.getsockname()[1])]):
        bridge.stdin.write(json.dumps({"id": i, "cmd": "create_tunnel", "args": {
            "protocol": "http", "localPort": port, "subdomain": name, "serverUrl": tunnel_url,
            "authToken": ""}}) + "\n")
        answer = json.loads(bridge.stdout.readline())
        if "ok" not in answer:
            sys.exit(f"create_tunnel failed: {answer}")

    direct = await ws_round_trips(f"ws://127.0.0.1:{ws_port}/", ws_port)
    through = await ws_round_trips(f"ws://ws.{domain}:{public_port}/", public_port)
    ws_direct, ws_through = statistics.median(direct), statistics.median(through)

    loop = asyncio.get_running_loop()
    sse_direct = statistics.median(await loop.run_in_executor(None, sse_latencies, sse.getsockname()[1], "x"))
    sse_through = statistics.median(await loop.run_in_executor(None, sse_latencies, public_port, f"sse.{domain}"))

    s0, b0 = rss_kib(server_pid), rss_kib(bridge.pid)
    answer, took = await loop.run_in_executor(None, upload, public_port, f"up.{domain}")
    up_ok = answer.startswith(b"HTTP/1.1 200") and answer.endswith(str(UPLOAD).encode())
    server_growth = (hwm_kib(server_pid) - s0) // 1024
    bridge_growth = (hwm_kib(bridge.pid) - b0) // 1024

    bridge.stdin.close()
    bridge.wait()
    ws_server.close()

    print("| figure | direct | through the tunnel | added | goal |")
    print("|---|---:|---:|---:|---|")
    print(f"| WebSocket echo p50, 32 bytes ({ROUNDS} round trips) | {ws_direct:.0f} µs | {ws_through:.0f} µs | "
          f"{ws_through - ws_direct:.0f} µs | ≤ 200 µs added |")
    print(f"| SSE event latency p50 ({EVENTS} events) | {sse_direct:.0f} µs | {sse_through:.0f} µs | "
          f"{(sse_through - sse_direct) / 1000:.2f} ms | < 5 ms added |")
    rate = f"{UPLOAD / took / 1e6:.0f} MB/s" if up_ok else f"failed: {answer[:60]!r}"
    print(f"| {UPLOAD >> 20} MiB upload | | {rate} | | ≥ 500 MB/s |")
    print(f"| peak RSS growth over the upload, server / client | | {server_growth} / {bridge_growth} MiB | | "
          "< 64 MiB each |")


asyncio.run(main())
