"""Peers for black-box tests of tulvex-server, written from the protocol's description:

- `Server`: the tulvex-server process, its ports read from its "listening" lines, its log collected;
- `TunnelClient`: a tunnel client over python3-websockets that writes and reads the JSON messages itself;
- `RawTunnel`: a bare WebSocket client over a socket (handshake and frames by hand), for what the library
  would do for us (answer pings) or refuse to do (send broken frames);
- `http_request` / `raw_http`: a public HTTP client over asyncio streams.
"""
import asyncio
import base64
import json
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import threading
import time
import uuid

import websockets

BUILD_DIR = os.environ.get("TULVEX_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SERVER = os.environ.get("TULVEX_SERVER", os.path.join(BUILD_DIR, "tulvex-server"))
SANITIZED = bool(os.environ.get("TULVEX_SANITIZED"))
UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


def compact(value):
    return json.dumps(value, separators=(",", ":"))


class Server:
    """A running tulvex-server on loopback ports chosen by the system."""

    def __init__(self, *args, domain="localhost", tls=None, address_space=None, open_files=None):
        cmd = [SERVER, "--domain", domain, "--tunnel-listen", "127.0.0.1:0", "--http-listen", "127.0.0.1:0",
               "--metrics-listen", "127.0.0.1:0", *args]
        if tls:
            cmd += ["--tls-cert", tls[0], "--tls-key", tls[1], "--https-listen", "127.0.0.1:0"]
        def limit():
            if address_space:  # the process's RLIMIT_AS, as systemd's LimitAS or a small machine would set it
                resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
            if open_files:  # RLIMIT_NOFILE, soft and hard: a server started by hand on a stingy system
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=limit if address_space or open_files else None)
        self.lines, self.errors = [], []
        self._cond = threading.Condition()
        threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stderr, self.errors), daemon=True).start()
        self.ports = {}
        for what in ("tunnels wss?", "public http", "metrics http") + (("public https",) if tls else ()):
            line = self.wait_line(r"listening " + what + r" \S+:(\d+)$")
            self.ports[what.split(" ws")[0]] = int(re.search(r":(\d+)$", line).group(1))
        self.tunnel_port = self.ports["tunnels"]
        self.http_port = self.ports["public http"]
        self.domain = domain
        scheme = "wss" if tls else "ws"
        self.url = f"{scheme}://127.0.0.1:{self.tunnel_port}/"

    def _read(self, stream, into):
        for raw in stream:
            with self._cond:
                into.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_line(self, pattern, timeout=10, source=None):
        """The first log line (stdout unless told) matching `pattern`; fails after `timeout` seconds."""
        source = self.lines if source is None else source
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in source:
                    if rx.search(line):
                        return line
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line matching {pattern!r} in {source[-20:]}")
                self._cond.wait(left)

    def host(self, sub):
        return f"{sub}.{self.domain}:{self.http_port}"

    def metrics(self):
        import urllib.request
        with urllib.request.urlopen(f"http://127.0.0.1:{self.ports['metrics http']}/metrics", timeout=5) as r:
            text = r.read().decode()
        return {m.group(1): int(m.group(2)) for m in re.finditer(r"^(tulvex_\S+) (\d+)$", text, re.M)}

    def signal(self, signo):
        self.proc.send_signal(signo)

    def stop(self, timeout=10):
        """SIGTERM, then the exit status; the process must end by itself in time."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("tulvex-server did not stop after SIGTERM")


class TunnelClient:
    """One tunnel over python3-websockets. Messages are built and checked here, by the protocol's rules."""

    def __init__(self, ws):
        self.ws = ws
        self.id = None
        self.subdomain = None

    @classmethod
    async def connect(cls, server, path="/", ssl=None):
        ws = await websockets.connect(server.url + path.lstrip("/"), ssl=ssl, max_size=None, compression=None)
        return cls(ws)

    async def create(self, subdomain="app", token="", tunnel_type="Http", port=3000, raw=None, resume_secret=None):
        """Sends CreateTunnel (with `resume_secret` appended when given) and returns the answer as
        (name, payload)."""
        fields = {"tunnel_type": tunnel_type, "local_port": port, "subdomain": subdomain, "auth_token": token}
        if resume_secret is not None:
            fields["resume_secret"] = resume_secret
        await self.ws.send(raw if raw is not None else compact({"CreateTunnel": fields}))
        name, payload = await self.recv()
        if name == "TunnelCreated":
            self.id, self.subdomain = payload["id"], payload["subdomain"]
        return name, payload

    async def recv(self, timeout=10):
        text = await asyncio.wait_for(self.ws.recv(), timeout)
        assert isinstance(text, str), "the server sent a binary message"
        value = json.loads(text)
        assert isinstance(value, dict) and len(value) == 1, text
        (name, payload), = value.items()
        assert name in ("TunnelCreated", "HttpRequest", "TunnelClosed", "Error"), text
        return name, payload

    async def request(self, timeout=10):
        name, payload = await self.recv(timeout)
        assert name == "HttpRequest", (name, payload)
        assert UUID_RE.match(payload["request_id"])
        return payload

    async def answer(self, request_id, status=200, headers=(), body=b""):
        await self.ws.send(compact({"HttpResponse": {"request_id": request_id, "status": status,
                                                     "headers": [list(h) for h in headers], "body": list(body)}}))

    async def send(self, text):
        await self.ws.send(text)

    async def close(self):
        await self.ws.close()

    async def closed(self, timeout=10):
        """Waits until the server ends the connection; returns the messages that came first."""
        got = []
        try:
            while True:
                got.append(await self.recv(timeout))
        except websockets.ConnectionClosed:
            return got


def created(server, name):
    """Registers a tunnel named `name` and returns its client (for use with `await`)."""
    async def go():
        c = await TunnelClient.connect(server)
        kind, payload = await c.create(name)
        assert kind == "TunnelCreated", payload
        return c
    return go()


class RawTunnel:
    """A WebSocket client without a library: the opening handshake and frames by hand."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    @classmethod
    async def connect(cls, server, handshake=True):
        reader, writer = await asyncio.open_connection("127.0.0.1", server.tunnel_port)
        self = cls(reader, writer)
        if handshake:
            key = base64.b64encode(os.urandom(16)).decode()
            writer.write((f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
            head = await reader.readuntil(b"\r\n\r\n")
            assert head.startswith(b"HTTP/1.1 101"), head
        return self

    def frame(self, opcode, payload, fin=True):
        head = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        mask = os.urandom(4)
        return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    async def send(self, opcode, payload):
        self.writer.write(self.frame(opcode, payload))
        await self.writer.drain()

    async def send_text(self, text):
        await self.send(0x1, text.encode())

    async def read_frame(self, timeout=10):
        """(opcode, payload) of the next frame, or None at the end of the connection."""
        try:
            b0, b1 = await asyncio.wait_for(self.reader.readexactly(2), timeout)
            n = b1 & 0x7F
            if n == 126:
                n, = struct.unpack("!H", await self.reader.readexactly(2))
            elif n == 127:
                n, = struct.unpack("!Q", await self.reader.readexactly(8))
            assert not b1 & 0x80, "server frames are not masked"
            return b0 & 0x0F, await self.reader.readexactly(n)
        except (asyncio.IncompleteReadError, ConnectionResetError):
            return None

    async def create(self, subdomain="raw", resume_secret=None):
        fields = {"tunnel_type": "Http", "local_port": 1, "subdomain": subdomain, "auth_token": ""}
        if resume_secret is not None:
            fields["resume_secret"] = resume_secret
        await self.send_text(compact({"CreateTunnel": fields}))
        op, payload = await self.read_frame()
        assert op == 1, (op, payload)
        return json.loads(payload)

    def close(self):
        self.writer.close()


async def raw_http(port, data, timeout=10, read_all=True):
    """Sends raw bytes to the public port and returns everything read until the server closes (or the
    first response when `read_all` is false)."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(data)
    await writer.drain()
    try:
        if read_all:
            return await asyncio.wait_for(reader.read(-1), timeout)
        return await asyncio.wait_for(read_response(reader), timeout)
    finally:
        writer.close()


async def read_response(reader, head_request=False):
    """(status, [(name, value)], body) of one HTTP/1.1 response with a content-length."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = [tuple(x.strip() for x in line.split(":", 1)) for line in lines[1:] if line]
    length = next((int(v) for n, v in headers if n.lower() == "content-length"), 0)
    body = b"" if head_request or status in (204, 304) else await reader.readexactly(length)
    return status, headers, body


async def http_request(port, host, method="GET", path="/", headers=(), body=b"", timeout=15):
    """One request on a fresh connection: (status, headers, body)."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        lines = [f"{method} {path} HTTP/1.1", f"Host: {host}"] + [f"{n}: {v}" for n, v in headers]
        if body or method in ("POST", "PUT"):
            lines.append(f"Content-Length: {len(body)}")
        writer.write(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        await writer.drain()
        return await asyncio.wait_for(read_response(reader, method == "HEAD"), timeout)
    finally:
        writer.close()


def header(headers, name):
    values = [v for n, v in headers if n.lower() == name.lower()]
    return values[0] if len(values) == 1 else values or None


def run(coro, timeout=60):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def new_uuid():
    return str(uuid.uuid4())


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
