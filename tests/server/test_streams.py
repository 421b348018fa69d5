"""Streams end to end: tulvex-bridge registers with tulvex-server --streams and relays every public request
as a stream to real local services (a threaded HTTP service, a WebSocket echo service), bodies of any
size piece by piece, upgrades as raw bytes, and resets both ways."""
import asyncio
import hashlib
import http.server
import socket
import subprocess
import threading
import time

import pytest
import websockets

from peers import SANITIZED, RawTunnel, TunnelClient, compact, raw_http, run
from test_end_to_end import Bridge, create, public

CHUNK = bytes(range(256)) * 256  # 64 KiB


def pattern(n):
    """n bytes of a fixed pattern, as the service sends them."""
    return (CHUNK * (n // len(CHUNK) + 1))[:n]


class Service(http.server.ThreadingHTTPServer):
    """The local service: SSE, large bodies both ways, an endless body that notices its reader leaving."""
    daemon_threads = True
    request_queue_size = 256  # a hundred connections at once

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.port = self.server_address[1]
        self.dropped = threading.Event()
        self.release = threading.Event()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def stop(self):
        self.release.set()
        self.shutdown()
        self.server_close()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path in ("/sse", "/sse-chunked"):
            # One event at once, the next only after the test has seen the first: then the stream ends. The
            # answer runs until the close, or in chunks.
            chunked = self.path == "/sse-chunked"

            def event(data):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data) if chunked else data)
                self.wfile.flush()
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding" if chunked else "Connection", "chunked" if chunked else "close")
            self.end_headers()
            event(b"data: first\n\n")
            self.server.release.wait(20)
            event(b"data: second\n\n")
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            self.close_connection = True
        elif self.path == "/quiet":
            # A head, then nothing until the test has seen it.
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.server.release.wait(20)
            self.wfile.write(b"0\r\n\r\n")
            self.close_connection = True
        elif self.path.startswith("/big/"):
            n = int(self.path[5:])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            while n:
                piece = CHUNK[:min(n, len(CHUNK))]
                self.wfile.write(piece)
                n -= len(piece)
        elif self.path == "/endless":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(CHUNK)
            except OSError:
                self.server.dropped.set()
            self.close_connection = True
        elif self.path == "/hold":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.end_headers()
            self.wfile.write(b"data: open\n\n")
            self.wfile.flush()
            self.server.release.wait(60)
            self.close_connection = True
        else:
            body = b"plain"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    def do_POST(self):
        digest, n = hashlib.sha256(), 0
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                data = self.rfile.read(size)
                digest.update(data)
                n += len(data)
                self.rfile.readline()
        else:
            left = int(self.headers["Content-Length"])
            while left:
                data = self.rfile.read(min(left, 1 << 20))
                digest.update(data)
                n += len(data)
                left -= len(data)
        body = f"{n} {digest.hexdigest()}".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture
def service():
    s = Service()
    yield s
    s.stop()


@pytest.fixture
def bridge():
    b = Bridge()
    yield b
    b.close()


@pytest.fixture
def tunnel(start, bridge, service):
    """A streams server and a tunnel named "st" to the service."""
    server = start("--streams", "--request-timeout", "10")
    ok, info = create(bridge, server, service.port, "st")
    assert ok, info
    return server


def connect(server):
    return socket.create_connection(("127.0.0.1", server.http_port), timeout=20)


def send_get(sock, server, path, sub="st"):
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {server.host(sub)}\r\n\r\n".encode())


def read_head(f):
    status = f.readline()
    headers = {}
    while (line := f.readline()) not in (b"\r\n", b""):
        name, _, value = line.decode().partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(status.split()[1]), headers


def expect_events_as_they_come(f, service):
    """Reads the answer to /sse or /sse-chunked from `f`: the first event must come while the service
    still holds the second."""
    status, headers = read_head(f)
    assert status == 200 and headers["transfer-encoding"] == "chunked"
    size = int(f.readline(), 16)
    assert f.read(size + 2) == b"data: first\n\n\r\n"
    # The service holds the next event until now: the first one came through on its own.
    assert not service.release.is_set()
    service.release.set()
    size = int(f.readline(), 16)
    assert f.read(size + 2) == b"data: second\n\n\r\n"
    assert f.readline() == b"0\r\n" and f.readline() == b"\r\n"


@pytest.mark.parametrize("path", ["/sse", "/sse-chunked"])
def test_an_sse_event_arrives_while_its_stream_is_still_open(tunnel, service, path):
    with connect(tunnel) as s:
        send_get(s, tunnel, path)
        expect_events_as_they_come(s.makefile("rb"), service)


def test_a_head_whose_body_has_not_begun_arrives_on_its_own(tunnel, service):
    # Head and first body piece leave together when both are at hand; a head alone must not wait for a body.
    with connect(tunnel) as s:
        send_get(s, tunnel, "/quiet")
        f = s.makefile("rb")
        status, headers = read_head(f)
        assert status == 200 and headers["content-type"] == "text/event-stream"
        assert not service.release.is_set()
        service.release.set()
        assert f.readline() == b"0\r\n" and f.readline() == b"\r\n"


def test_bodies_past_every_window_pass_unchanged_each_way(tunnel):
    # 64 MiB, past the stream's and the connection's windows many times over; under the sanitizers, where
    # every byte costs far more, 20 MiB still passes the 16 MiB connection window.
    n = (20 << 20 if SANITIZED else 64 << 20) | 12345
    status, headers, body = public(tunnel, "st", f"/big/{n}")
    assert status == 200 and len(body) == n and body == pattern(n)
    assert headers["Content-Length"] == str(n)
    upload = pattern(n)[::-1]
    status, headers, body = public(tunnel, "st", "/up", "POST", upload)
    assert (status, body) == (200, f"{n} {hashlib.sha256(upload).hexdigest()}".encode())

    def chunks():
        for i in range(0, len(upload), 1 << 20):
            yield upload[i:i + (1 << 20)]
    # Without a length: chunked all the way to the service.
    status, headers, body = public(tunnel, "st", "/up", "POST", chunks(), {"Transfer-Encoding": "chunked"})
    assert (status, body) == (200, f"{n} {hashlib.sha256(upload).hexdigest()}".encode())
    assert tunnel.metrics()["tulvex_streams_opened_total"] == 3


def test_a_client_leaving_mid_download_drops_the_local_connection(tunnel, service):
    with connect(tunnel) as s:
        send_get(s, tunnel, "/endless")
        with s.makefile("rb") as f:
            assert read_head(f)[0] == 200
            assert len(f.read(1 << 20)) == 1 << 20
    assert service.dropped.wait(10)
    # The tunnel goes on.
    assert public(tunnel, "st", "/plain")[2] == b"plain"


@pytest.mark.parametrize("version, connection, kept", [("1.1", "close", False), ("1.0", "keep-alive", True),
                                                       ("1.1", None, True)])
def test_a_request_with_a_body_keeps_or_ends_its_connection_as_it_asked(tunnel, version, connection, kept):
    # The head's Connection decides even when a body follows it (the head then goes on with the body's
    # reader); a connection the client asked to end ends with the answer, not at the head time-out.
    with connect(tunnel) as s:
        extra = f"Connection: {connection}\r\n" if connection else ""
        s.sendall(f"POST /up HTTP/{version}\r\nHost: {tunnel.host('st')}\r\nContent-Length: 5\r\n{extra}\r\nhello"
                  .encode())
        f = s.makefile("rb")
        status, headers = read_head(f)
        answer = f"5 {hashlib.sha256(b'hello').hexdigest()}".encode()
        assert (status, f.read(int(headers["content-length"]))) == (200, answer)
        assert (headers.get("connection", "").lower() != "close") == kept
        if kept:
            send_get(s, tunnel, "/plain")
            status, headers = read_head(f)
            assert (status, f.read(int(headers["content-length"]))) == (200, b"plain")
        else:
            s.settimeout(5)  # well short of the head time-out (30 s) that would end a connection kept open
            assert f.read() == b""


def test_a_hundred_open_streams_leave_room_for_a_plain_request(tunnel):
    socks = []
    try:
        for _ in range(100):
            s = connect(tunnel)
            send_get(s, tunnel, "/hold")
            socks.append(s)
        for s in socks:
            assert s.recv(1 << 16).startswith(b"HTTP/1.1 200")
        status, headers, body = public(tunnel, "st", "/plain")
        assert (status, body) == (200, b"plain")
    finally:
        for s in socks:
            s.close()


@pytest.fixture
def ws_echo():
    """A WebSocket echo service on its own event loop; gives its port."""
    loop = asyncio.new_event_loop()
    ready = threading.Event()
    holder = {}

    async def echo(ws, path=None):
        async for message in ws:
            await ws.send(message)

    def serve():
        asyncio.set_event_loop(loop)
        holder["server"] = loop.run_until_complete(websockets.serve(echo, "127.0.0.1", 0, max_size=None))
        ready.set()
        loop.run_forever()
    threading.Thread(target=serve, daemon=True).start()
    assert ready.wait(5)
    yield holder["server"].sockets[0].getsockname()[1]

    async def close():
        holder["server"].close()
        await holder["server"].wait_closed()
    asyncio.run_coroutine_threadsafe(close(), loop).result(10)
    loop.call_soon_threadsafe(loop.stop)


def test_a_websocket_echo_passes_text_and_binary_up_to_1_mib(start, bridge, ws_echo):
    server = start("--streams")
    ok, info = create(bridge, server, ws_echo, "ws")
    assert ok, info

    async def talk():
        async with websockets.connect(f"ws://ws.localhost:{server.http_port}/", host="127.0.0.1",
                                      port=server.http_port, max_size=None) as ws:
            for message in ["hello", "x" * 70000, b"\x00\x01\x02", bytes(range(256)) * 4096]:
                await ws.send(message)
                assert await asyncio.wait_for(ws.recv(), 20) == message
    run(talk())
    assert server.wait_line(r"ws\.localhost:\d+ GET / 101 ")


def test_without_streams_on_the_server_the_client_relays_as_before(start, bridge, service):
    server = start("--no-streams")
    ok, info = create(bridge, server, service.port, "old")
    assert ok, info
    status, headers, body = public(server, "old", "/big/100000")
    assert (status, body) == (200, pattern(100000))
    assert server.metrics()["tulvex_streams_opened_total"] == 0


async def raw_streams_tunnel(server, name):
    """A raw client that offers streams: (tunnel, TunnelCreated)."""
    t = await RawTunnel.connect(server)
    await t.send_text(compact({"CreateTunnel": {"tunnel_type": "Http", "local_port": 1, "subdomain": name,
                                                "auth_token": "", "streams": 1}}))
    op, payload = await t.read_frame()
    return t, payload


def test_a_peer_that_breaks_the_framing_loses_only_its_tunnel(start, bridge, service):
    server = start("--streams")
    ok, info = create(bridge, server, service.port, "good")
    assert ok, info

    async def go():
        t, created = await raw_streams_tunnel(server, "bad")
        assert b'"streams":1' in created and b'"max_open_streams":1000' in created
        await t.send(0x2, b"this is not an HTTP/2 connection preface at all")
        while (frame := await t.read_frame()) is not None and frame[0] != 0x8:
            pass
        t.close()
    run(go())
    server.wait_line(r"tunnel closed bad .*: it broke the streams framing")
    assert server.metrics()["tulvex_stream_framing_errors_total"] == 1
    assert public(server, "good", "/plain")[2] == b"plain"


def test_a_peer_that_sends_past_a_streams_window_gets_it_reset_and_its_response_broken(start):
    server = start("--streams")

    async def go():
        t, created = await raw_streams_tunnel(server, "flood")
        # The server's preface: empty SETTINGS.
        await t.send(0x2, bytes([0, 0, 0, 4, 0, 0, 0, 0, 0]))
        reader, writer = await asyncio.open_connection("127.0.0.1", server.http_port)
        writer.write(f"GET /x HTTP/1.1\r\nHost: {server.host('flood')}\r\n\r\n".encode())
        await writer.drain()
        # Stream 1 is that request: answered 200 (HPACK static index 8), then 512 KiB of DATA against a
        # 256 KiB window.
        await asyncio.sleep(0.5)
        headers = bytes([0, 0, 1, 1, 4, 0, 0, 0, 1, 0x88])
        data = bytes([0, 0x40, 0, 0, 0, 0, 0, 0, 1]) + b"x" * 0x4000
        await t.send(0x2, headers + data * 32)
        received = await asyncio.wait_for(reader.read(), 10)  # until the server closes
        writer.close()
        t.close()
        return received
    received = run(go())
    head, _, body = received.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200") and b"transfer-encoding: chunked" in head.lower()
    assert not body.endswith(b"0\r\n\r\n")  # broken off, never a complete shorter body
    metrics = server.metrics()
    assert metrics["tulvex_streams_broken_total"] == 1


async def answer_every_stream(t, body):
    """A raw streams client as the HTTP/2 server: answers each request stream the tunnel opens with 200
    and `body`, and never accepts an upgrade (no tulvex-upgrade in its answers)."""
    await t.send(0x2, bytes([0, 0, 0, 4, 0, 0, 0, 0, 0]))  # its preface: empty SETTINGS
    data, preface, seen = b"", False, set()
    while (frame := await t.read_frame(timeout=60)) is not None:
        if frame[0] != 0x2:
            continue
        data += frame[1]
        if not preface:
            if len(data) < 24:
                continue
            data, preface = data[24:], True  # the tunnel's connection preface
        while len(data) >= 9 and len(data) >= 9 + (n := int.from_bytes(data[:3], "big")):
            kind, stream = data[3], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF
            data = data[9 + n:]
            if kind == 0x1 and stream not in seen:  # HEADERS opening a stream
                seen.add(stream)
                sid = stream.to_bytes(4, "big")
                # HEADERS :status 200 (HPACK static index 8), then DATA with END_STREAM.
                await t.send(0x2, bytes([0, 0, 1, 1, 4]) + sid + b"\x88" +
                             len(body).to_bytes(3, "big") + bytes([0, 1]) + sid + body)


async def answer_every_request(c, body):
    """A JSON relay client answering each request with 200 and `body`."""
    while True:
        req = await c.request(timeout=60)
        await c.answer(req["request_id"], 200, [("Content-Length", str(len(body)))], body)


@pytest.mark.parametrize("streams", [True, False], ids=["streams", "buffered"])
@pytest.mark.parametrize("version", ["--http2", "--http1.1"])
def test_two_gets_in_one_curl_go_on_one_connection_after_a_declined_upgrade(start, streams, version):
    """curl --http2 asks to upgrade its first request to h2c; the tunnel declines (a plain 200). The second
    GET goes on the same connection and is answered at once, long before the head time-out."""
    server = start(*(["--streams"] if streams else []), "--head-timeout", "60")

    async def go():
        if streams:
            t, created = await raw_streams_tunnel(server, "h2")
            assert b'"streams":1' in created
            peer = asyncio.create_task(answer_every_stream(t, b"plain"))
        else:
            t = await TunnelClient.connect(server)
            assert (await t.create("h2"))[0] == "TunnelCreated"
            peer = asyncio.create_task(answer_every_request(t, b"plain"))
        host = f"h2.{server.domain}:{server.http_port}"
        url = f"http://{host}/plain"
        r = await asyncio.to_thread(
            subprocess.run, ["curl", "-sS", version, "--max-time", "20", "--resolve", f"{host}:127.0.0.1",
                             "-w", "%{http_code} %{http_version} %{num_connects} %{size_download}\n",
                             "-o", "/dev/null", "-o", "/dev/null", url, url],
            capture_output=True, text=True, timeout=60)
        peer.cancel()
        await asyncio.gather(peer, return_exceptions=True)
        if streams:
            t.close()
        else:
            await t.close()
        return r
    r = run(go(), timeout=90)
    assert r.returncode == 0, r.stderr
    # Both answered as HTTP/1.1, the second on the first one's connection.
    assert r.stdout.splitlines() == ["200 1.1 1 5", "200 1.1 0 5"], r.stdout


def test_a_request_sent_ahead_of_a_declined_upgrade_ends_the_connection_after_the_answer(start):
    """Bytes sent right behind an upgrade request, before its answer, might be the new protocol's: once the
    upgrade is declined the answer says "Connection: close" and the connection ends at once, never waiting
    for the head time-out."""
    server = start("--streams", "--head-timeout", "60")

    async def go():
        t, _ = await raw_streams_tunnel(server, "h2")
        peer = asyncio.create_task(answer_every_stream(t, b"plain"))
        host = server.host("h2")
        upgrade = (f"GET /a HTTP/1.1\r\nHost: {host}\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                   f"HTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n\r\n")
        ahead = f"GET /b HTTP/1.1\r\nHost: {host}\r\n\r\n"
        received = await raw_http(server.http_port, (upgrade + ahead).encode(), timeout=20)
        peer.cancel()
        await asyncio.gather(peer, return_exceptions=True)
        t.close()
        return received
    received = run(go())
    head, _, body = received.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200") and b"\r\nConnection: close" in head, received
    assert b"plain" in body and b"HTTP/1.1" not in body, received


def test_many_answers_in_a_row_give_back_all_of_the_tunnels_window(tunnel):
    # Each answer's last bytes arrive as its stream closes; were they never given back, the tunnel's
    # 16 MiB window would run dry within these 96 MiB and the answers would stall.
    for _ in range(96):
        status, headers, body = public(tunnel, "st", f"/big/{1 << 20}")
        assert status == 200 and len(body) == 1 << 20


def test_an_upload_longer_than_the_request_timeout_is_answered(start, bridge, service):
    # --request-timeout bounds the wait for the answer once the request has been passed on whole; an
    # upload that keeps arriving for longer is not cut off by it.
    server = start("--streams", "--request-timeout", "1")
    ok, info = create(bridge, server, service.port, "slow")
    assert ok, info
    pieces = [CHUNK] * 6
    with connect(server) as s:
        s.sendall(f"POST /up HTTP/1.1\r\nHost: {server.host('slow')}\r\n"
                  f"Content-Length: {len(CHUNK) * len(pieces)}\r\n\r\n".encode())
        for piece in pieces:
            s.sendall(piece)
            time.sleep(0.5)
        with s.makefile("rb") as f:
            status, headers = read_head(f)
            body = f.read(int(headers["content-length"]))
    whole = b"".join(pieces)
    assert (status, body) == (200, f"{len(whole)} {hashlib.sha256(whole).hexdigest()}".encode())


def upgrade(server, sub):
    """A public WebSocket opening on its own connection: (status, headers, body, socket); the socket stays
    open while the WebSocket does."""
    s = connect(server)
    s.sendall(f"GET / HTTP/1.1\r\nHost: {server.host(sub)}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    f = s.makefile("rb")
    status, headers = read_head(f)
    body = f.read(int(headers["content-length"])) if status != 101 else b""
    return status, headers, body, s


def test_one_tunnels_websockets_leave_local_connections_for_the_others(start, service):
    # The app under a stingy limit of 256 open files keeps 64 of them in reserve: its 192 local connections
    # are shared by its tunnels, of which one may hold 144. Past that a tunnel's new streams are answered
    # 503, and another tunnel's requests still connect.
    loop = asyncio.new_event_loop()
    ready = threading.Event()
    holder = {}

    async def hold(ws, path=None):
        await ws.wait_closed()

    def serve():
        asyncio.set_event_loop(loop)
        holder["server"] = loop.run_until_complete(websockets.serve(hold, "127.0.0.1", 0))
        ready.set()
        loop.run_forever()
    threading.Thread(target=serve, daemon=True).start()
    assert ready.wait(5)
    ws_port = holder["server"].sockets[0].getsockname()[1]
    bridge = Bridge(open_files=256)
    sockets = []
    try:
        server = start("--streams")
        for sub, port in (("wsa", ws_port), ("plainb", service.port)):
            ok, info = create(bridge, server, port, sub)
            assert ok, info
        statuses, refusals = [], set()
        for _ in range(300):
            status, headers, body, s = upgrade(server, "wsa")
            statuses.append(status)
            if status == 101:
                sockets.append(s)
            else:
                refusals.add(body.decode())
                s.close()
        # The other tunnel still answers.
        assert public(server, "plainb", "/plain")[::2] == (200, b"plain")
        assert statuses.count(101) == 144 and statuses.count(503) == 156, statuses
        assert statuses[:144] == [101] * 144
        assert [r.split(": ")[0] for r in refusals] == [
            f"Too many connections to local services are open, so this one to localhost:{ws_port} was refused"]
        # As the WebSockets close, their tunnel takes new ones again.
        for s in sockets:
            s.close()
        sockets.clear()
        deadline = time.monotonic() + 20
        while (status := upgrade(server, "wsa"))[0] != 101 and time.monotonic() < deadline:
            status[3].close()
            time.sleep(0.1)
        status[3].close()
        assert status[0] == 101
    finally:
        for s in sockets:
            s.close()
        bridge.close()

        async def close():
            holder["server"].close()
            await holder["server"].wait_closed()
        asyncio.run_coroutine_threadsafe(close(), loop).result(10)
        loop.call_soon_threadsafe(loop.stop)
