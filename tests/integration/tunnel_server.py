"""A tunnel server for tests, written from the protocol's description alone (not from the client's code).

It plays the server side of the tunnel protocol over python3-websockets (ws or wss), with a script of
behaviours for the registration, checks every frame that the client sends, and relays real public
HTTP requests from its own HTTP port into a tunnel so that tests can use plain urllib against it.
Everything runs on one asyncio loop in a background thread; the methods below are called from tests.
"""
import asyncio
import json
import re
import socket
import ssl
import threading
import uuid

import websockets
import websockets.server

UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


def pairs_hook(pairs):
    """Keeps the keys in their order, so that the order can be checked."""
    return ("object", pairs)


def plain(value):
    """Turns the ordered form of `pairs_hook` back into ordinary dicts."""
    if isinstance(value, tuple) and value and value[0] == "object":
        return {k: plain(v) for k, v in value[1]}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def keys(value):
    return [k for k, _ in value[1]]


def whitespace_outside_strings(text):
    in_string = escaped = False
    for ch in text:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        elif ch in " \t\r\n":
            return True
    return False


def check_client_text(text, first):
    """Violations of the protocol's rules in one text frame from the client; [] when it is sound."""
    problems = []
    if whitespace_outside_strings(text):
        problems.append("not compact: " + text[:200])
    try:
        value = json.loads(text, object_pairs_hook=pairs_hook)
    except ValueError as e:
        return problems + [f"not JSON ({e}): {text[:200]}"]
    if not (isinstance(value, tuple) and len(value[1]) == 1):
        return problems + ["not a one-key object: " + text[:200]]
    name, payload = value[1][0]
    if first:
        if name != "CreateTunnel":
            return problems + ["first message is not CreateTunnel: " + text[:200]]
        # The protocol's four keys, then only the optional extensions, appended.
        if keys(payload)[:4] != ["tunnel_type", "local_port", "subdomain", "auth_token"] or \
                not set(keys(payload)[4:]) <= {"streams", "resume_secret"}:
            problems.append("CreateTunnel keys: " + text)
        p = plain(payload)
        if "resume_secret" in p and not isinstance(p["resume_secret"], str):
            problems.append("resume_secret must be a string: " + text)
        if p.get("tunnel_type") not in ("Http", "Https", "Tcp"):
            problems.append("tunnel_type: " + text)
        if not isinstance(p.get("local_port"), int) or not 0 <= p["local_port"] <= 65535:
            problems.append("local_port: " + text)
        if not isinstance(p.get("subdomain"), str) or not isinstance(p.get("auth_token"), str):
            problems.append("subdomain/auth_token must be strings: " + text)
        return problems
    if name != "HttpResponse":
        return problems + ["unexpected client message " + name]
    if keys(payload) != ["request_id", "status", "headers", "body"]:
        problems.append("HttpResponse keys: " + text[:300])
    p = plain(payload)
    if not UUID_RE.match(str(p.get("request_id"))):
        problems.append("request_id form: " + str(p.get("request_id")))
    if not isinstance(p.get("status"), int) or not 0 <= p["status"] <= 65535:
        problems.append("status: " + str(p.get("status")))
    headers = p.get("headers")
    if not isinstance(headers, list) or not all(
            isinstance(h, list) and len(h) == 2 and all(isinstance(x, str) for x in h) for h in headers):
        problems.append("headers shape: " + text[:300])
    body = p.get("body")
    if not isinstance(body, list) or not all(isinstance(b, int) and 0 <= b <= 255 for b in body):
        problems.append("body shape")
    return problems


class Tunnel:
    """One client connection as seen by the server."""

    def __init__(self, server, ws):
        self.server = server
        self.ws = ws
        self.create = None  # the CreateTunnel payload, as sent
        self.create_text = None
        self.id = None
        self.subdomain = None
        self.responses = {}  # request_id -> future of the HttpResponse payload
        self.received = []  # every HttpResponse payload, in arrival order
        self.closed = asyncio.Event()
        self.closed_at = None

    # -- called from tests (thread-safe wrappers) --
    def request(self, method="GET", path="/", headers=(), body=b"", timeout=10, request_id=None):
        """Sends one HttpRequest and waits for its HttpResponse payload (dict with bytes body)."""
        return self.server.run(self._request(method, path, headers, body, request_id), timeout + 1, timeout)

    def send_request(self, method="GET", path="/", headers=(), body=b"", request_id=None):
        """Sends one HttpRequest without waiting; returns its request id."""
        rid = request_id or str(uuid.uuid4())
        self.server.run(self._send_request(rid, method, path, headers, body))
        return rid

    def wait_response(self, rid, timeout=10):
        return self.server.run(self._wait_response(rid, timeout), timeout + 1)

    def send_text(self, text):
        self.server.run(self.ws.send(text))

    def send_binary(self, data):
        self.server.run(self.ws.send(data))

    def ping(self, payload, timeout=5):
        """Sends a ping; True when a pong with the same payload came back in time."""
        async def go():
            waiter = await self.ws.ping(payload)
            try:
                await asyncio.wait_for(waiter, timeout)
                return True
            except asyncio.TimeoutError:
                return False
        return self.server.run(go(), timeout + 1)

    def close(self, code=1000):
        self.server.run(self.ws.close(code))

    def hang_up(self):
        """Drops the TCP connection without a close frame."""
        self.server.loop.call_soon_threadsafe(self.ws.transport.abort)

    def go_silent(self):
        """Stops reading: pings are no longer answered and nothing more is sent."""
        self.server.loop.call_soon_threadsafe(self.ws.transport.pause_reading)

    def wait_closed(self, timeout=10):
        """True when the client's side of the connection ended within `timeout`."""
        async def go():
            try:
                await asyncio.wait_for(self.closed.wait(), timeout)
                return True
            except asyncio.TimeoutError:
                return False
        return self.server.run(go(), timeout + 1)

    def tunnel_closed(self):
        self.send_text(json.dumps({"TunnelClosed": self.id}))

    # -- on the loop --
    async def _send_request(self, rid, method, path, headers, body):
        self.responses.setdefault(rid, asyncio.get_running_loop().create_future())
        msg = {"HttpRequest": {"request_id": rid, "method": method, "path": path,
                               "headers": [list(h) for h in headers], "body": list(body)}}
        await self.ws.send(json.dumps(msg, separators=(",", ":")))

    async def _wait_response(self, rid, timeout):
        fut = self.responses.setdefault(rid, asyncio.get_running_loop().create_future())
        p = await asyncio.wait_for(asyncio.shield(fut), timeout)
        return {"request_id": p["request_id"], "status": p["status"], "headers": [tuple(h) for h in p["headers"]],
                "body": bytes(p["body"])}

    async def _request(self, method, path, headers, body, request_id):
        rid = request_id or str(uuid.uuid4())
        await self._send_request(rid, method, path, headers, body)
        return await self._wait_response(rid, 3600)


class TunnelServer:
    """The server. `script` decides what happens after each CreateTunnel; it is a list of steps:

    ("created",) answer TunnelCreated; ("created_with", {key: value}) the same with more keys; ("error", text); ("hangup",) drop TCP; ("close",) close frame
    (("close", 1012) with that code), then wait for the client; ("close_frame_only",) a close frame without closing TCP;
    ("ping", bytes) a ping whose pong is checked; ("text", str) any text frame; ("binary", bytes);
    ("request", path) an HttpRequest before the answer; ("tunnel_closed",); ("silence",) read nothing
    more; ("sleep", seconds); ("created_then_hangup",).
    """

    def __init__(self, tls=None, script=(("created",),)):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.script = list(script)
        self.tunnels = []
        self.violations = []
        self.pongs_ok = []
        self.connections = 0
        self.tls = tls
        async def start():  # built on the loop's own thread: the library binds to the running loop
            return await websockets.serve(self._handle, "127.0.0.1", 0, ssl=tls, max_size=None,
                                          ping_interval=None, compression=None, close_timeout=2)
        self.ws_server = self.run(start())
        self.port = self.ws_server.sockets[0].getsockname()[1]
        self.url = ("wss" if tls else "ws") + f"://127.0.0.1:{self.port}"
        self.http_server = self.run(asyncio.start_server(self._public, "127.0.0.1", 0))
        self.http_port = self.http_server.sockets[0].getsockname()[1]

    def run(self, awaitable, timeout=30, _unused=None):
        async def wrapped():
            return await awaitable
        return asyncio.run_coroutine_threadsafe(wrapped(), self.loop).result(timeout)

    def stop(self):
        async def go():
            for t in self.tunnels:
                try:
                    t.ws.transport.abort()
                except (AttributeError, RuntimeError):
                    pass  # already gone
            self.ws_server.close()
            self.http_server.close()
            try:
                await asyncio.wait_for(self.ws_server.wait_closed(), 3)
            except asyncio.TimeoutError:
                pass
            for task in asyncio.all_tasks():
                if task is not asyncio.current_task():
                    task.cancel()
        try:
            self.run(go(), 5)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(5)

    def tunnel(self, index=-1, timeout=10):
        """The index-th connection that sent CreateTunnel (waits for it)."""
        async def go():
            while True:
                registered = [t for t in self.tunnels if t.create is not None]
                if len(registered) > (index if index >= 0 else -index - 1):
                    return registered[index]
                await asyncio.sleep(0.01)
        return self.run(asyncio.wait_for(go(), timeout), timeout + 1)

    # -- the WebSocket side --
    async def _handle(self, ws, path=None):
        self.connections += 1
        tunnel = Tunnel(self, ws)
        self.tunnels.append(tunnel)
        try:
            first = await ws.recv()
            if not isinstance(first, str):
                self.violations.append("binary frame from the client")
                return
            self.violations += check_client_text(first, first=True)
            tunnel.create_text = first
            tunnel.create = json.loads(first).get("CreateTunnel")
            tunnel.subdomain = tunnel.create.get("subdomain") if isinstance(tunnel.create, dict) else None
            for step in self.script:
                if not await self._step(tunnel, step):
                    return
            await self._read_responses(tunnel)
        except websockets.ConnectionClosed:
            pass
        finally:
            tunnel.closed_at = self.loop.time()
            tunnel.closed.set()

    async def _step(self, tunnel, step):
        kind = step[0]
        ws = tunnel.ws
        if kind in ("created", "created_with"):
            extra = step[1] if kind == "created_with" else {}
            tunnel.id = step[1] if kind == "created" and len(step) > 1 else str(uuid.uuid4())
            await ws.send(json.dumps({"TunnelCreated": {
                "id": tunnel.id, "tunnel_type": tunnel.create["tunnel_type"],
                "local_port": tunnel.create["local_port"], "subdomain": tunnel.create["subdomain"],
                "auth_token": tunnel.create["auth_token"], "created_at": "2024-05-01T12:00:00Z", **extra}}))
        elif kind == "error":
            await ws.send(json.dumps({"Error": step[1]}))
        elif kind == "hangup":
            ws.transport.abort()
            return False
        elif kind == "close":
            await ws.close(*step[1:])  # with a code when one is given
            return False
        elif kind == "close_frame_only":
            # A close frame, after which the TCP connection stays open until the client drops it.
            await ws.write_frame(True, websockets.frames.OP_CLOSE, b"\x03\xe8")
        elif kind == "ping":
            waiter = await ws.ping(step[1])
            self.pongs_ok.append(asyncio.ensure_future(asyncio.wait_for(waiter, 5)))
        elif kind == "text":
            await ws.send(step[1])
        elif kind == "binary":
            await ws.send(step[1])
        elif kind == "request":
            rid = str(uuid.uuid4())
            tunnel.responses[rid] = asyncio.get_running_loop().create_future()
            await ws.send(json.dumps({"HttpRequest": {"request_id": rid, "method": "GET", "path": step[1],
                                                      "headers": [], "body": []}}))
        elif kind == "tunnel_closed":
            await ws.send(json.dumps({"TunnelClosed": tunnel.id or str(uuid.uuid4())}))
        elif kind == "silence":
            ws.transport.pause_reading()
            await asyncio.sleep(3600)
        elif kind == "sleep":
            await asyncio.sleep(step[1])
        else:
            raise ValueError(kind)
        return True

    async def _read_responses(self, tunnel):
        async for message in tunnel.ws:
            if not isinstance(message, str):
                self.violations.append("binary frame from the client")
                continue
            self.violations += check_client_text(message, first=False)
            payload = json.loads(message).get("HttpResponse")
            if payload is None:
                continue
            tunnel.received.append(payload)
            fut = tunnel.responses.setdefault(payload["request_id"], self.loop.create_future())
            if fut.done():
                self.violations.append("second response for " + payload["request_id"])
            else:
                fut.set_result(payload)

    # -- the public HTTP side: one request per connection, relayed into a tunnel --
    async def _public(self, reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = []
            for line in lines[1:]:
                if line:
                    name, value = line.split(":", 1)
                    headers.append((name.strip(), value.strip()))
            length = next((int(v) for n, v in headers if n.lower() == "content-length"), 0)
            body = await reader.readexactly(length) if length else b""
            host = next((v for n, v in headers if n.lower() == "host"), "")
            label = host.split(".")[0]
            candidates = [t for t in self.tunnels if t.id and not t.closed.is_set()]
            tunnel = next((t for t in candidates if t.subdomain == label), candidates[-1] if candidates else None)
            if tunnel is None:
                status, out_headers, out_body = 404, [("content-type", "text/plain")], b"no tunnel"
            else:
                rid = str(uuid.uuid4())
                await tunnel._send_request(rid, method, target, headers, body)
                p = await tunnel._wait_response(rid, 3600)
                status, out_headers, out_body = p["status"], p["headers"], p["body"]
            writer.write(f"HTTP/1.1 {status} X\r\n".encode())
            for name, value in out_headers:
                if name.lower() not in ("content-length", "transfer-encoding", "connection"):
                    writer.write(f"{name}: {value}\r\n".encode("latin-1"))
            writer.write(f"content-length: {len(out_body)}\r\nconnection: close\r\n\r\n".encode())
            writer.write(out_body)
            await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.TimeoutError):
            pass
        finally:
            writer.close()


def free_port():
    """A loopback port on which nothing listens (bound and released)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def make_certificate(directory, names=("localhost",), ips=("127.0.0.1",)):
    """A self-signed certificate for the given names, made with the openssl command; returns (cert, key)."""
    import subprocess
    cert, key = f"{directory}/cert.pem", f"{directory}/key.pem"
    san = ",".join([f"DNS:{n}" for n in names] + [f"IP:{i}" for i in ips])
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=" + (names[0] if names else ips[0]), "-addext", "subjectAltName=" + san,
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


def server_tls(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx
