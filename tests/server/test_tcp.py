"""TCP tunnels: the server's public ports (allocation from the range, exhaustion, the same port back, the
port closed with its tunnel, the refusals), then end to end through tulvex-bridge: a real redis-server
driven by redis-cli, 64 MiB echoed each way, half-close, and a local service that is not there."""
import asyncio
import contextlib
import hashlib
import random
import shutil
import socket
import struct
import subprocess
import threading
import time

import pytest

from peers import SERVER, TunnelClient, compact, created, http_request, run
from test_end_to_end import Bridge



def ended_connections(bridge, tunnel_id):
    """The tunnel's connections the inspector lists as ended (an open one is listed too, as open)."""
    return [x for x in bridge.call("get_tunnel_requests", {"tunnelId": tunnel_id})[1] if not x.get("open")]

def free_range(n):
    """`n` consecutive ports that are free now."""
    for _ in range(200):
        base = random.randrange(20000, 60000 - n)
        held = []
        try:
            for p in range(base, base + n):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", p))
                held.append(s)
            return base, base + n - 1
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise AssertionError("no free range of ports")


def tcp_server(start, n=4, *args, **kwargs):
    low, high = free_range(n)
    server = start("--streams", "--tcp-ports", f"{low}-{high}", "--tcp-listen-host", "127.0.0.1", *args, **kwargs)
    return server, range(low, high + 1)


async def tcp_tunnel(server, name, token="", streams=True, secret=None):
    """A raw tunnel client asking for a tcp tunnel (offering streams, which it never speaks)."""
    c = await TunnelClient.connect(server)
    create = {"tunnel_type": "Tcp", "local_port": 6379, "subdomain": name, "auth_token": token}
    if streams:
        create["streams"] = 1
    if secret is not None:
        create["resume_secret"] = secret
    kind, payload = await c.create(raw=compact({"CreateTunnel": create}))
    return c, kind, payload


def port_of(payload):
    url = payload["public_url"]
    assert url.startswith("tcp://localhost:"), url
    return int(url.rsplit(":", 1)[1])


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return False
    except ConnectionRefusedError:
        return True


@pytest.mark.parametrize("args,message", [
    (["--streams", "--tcp-ports", "9000-8000"], "--tcp-ports wants LOW-HIGH"),
    (["--streams", "--tcp-ports", "0-10"], "--tcp-ports wants LOW-HIGH"),
    (["--tcp-ports", "9000-9010", "--no-streams"], "--tcp-ports cannot go with --no-streams"),
    (["--tcp-listen-host", "example.com"], "--tcp-listen-host wants an IP address"),
    (["--public-http-port", "0"], "--public-http-port wants a whole number of at least 1"),
])
def test_bad_tcp_options_exit_2(args, message):
    r = subprocess.run([SERVER, "--domain", "x", *args], capture_output=True, text=True, timeout=10)
    assert r.returncode == 2 and message in r.stderr, r.stderr


def test_ports_from_the_range_exhaustion_and_the_same_port_back(start):
    server, ports = tcp_server(start, 3)

    async def go():
        a, kind, first = await tcp_tunnel(server, "db", token="t")
        assert kind == "TunnelCreated", first
        pa = port_of(first)
        assert pa in ports and first["tunnel_type"] == "Tcp" and first["streams"] == 1
        server.wait_line(rf"tunnel opened db \S+ from \S+ on tcp port {pa}$")
        # An HTTP request for the tunnel's name finds nothing: it is reached on its port only.
        status, _, _ = await http_request(server.http_port, server.host("db"))
        assert status == 404

        # Closing the tunnel closes its port at once.
        await a.close()
        server.wait_line(r"tunnel closed db ")
        assert refused(pa)

        b, _, other = await tcp_tunnel(server, "cache", token="t")
        c, _, third = await tcp_tunnel(server, "db", token="t")
        # The same token and name get their port back while it is free, though another one was next.
        assert port_of(third) == pa and port_of(other) != pa
        # Another token with the same name is another tunnel: it gets no remembered port.
        await c.close()
        server.wait_line(r"tunnel closed db .*", timeout=10)
        d, _, fourth = await tcp_tunnel(server, "db", token="u")
        e, _, fifth = await tcp_tunnel(server, "db2", token="t")
        assert len({port_of(other), port_of(fourth), port_of(fifth)}) == 3
        # Every port of the range is taken now.
        f, kind, why = await tcp_tunnel(server, "late", token="t")
        assert (kind, why) == ("Error", "No free TCP port on this server")
        assert server.metrics()["tulvex_tcp_ports_in_use"] == 3
        for t in (b, d, e):
            await t.close()
    run(go())


async def lose(client):
    """Ends a tunnel's connection with a reset, as a broken link does: its name is kept for its secret."""
    sock = client.ws.transport.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.ws.transport.abort()
    await asyncio.sleep(0.1)  # the socket closes once the event loop runs


def wait_metric(server, name, value, timeout=10):
    deadline = time.monotonic() + timeout
    while (m := server.metrics())[name] != value:
        assert time.monotonic() < deadline, (name, m)
        time.sleep(0.05)


@pytest.mark.parametrize("ended,then,expect", [
    ("lost", "resume", "the port"),
    ("lost", "other token", "No free TCP port on this server"),
    ("lost", "other token after the grace", "the port"),
    ("closed", "other token", "the port"),
])
def test_a_lost_tunnels_port_is_kept_for_its_secret_during_the_grace(start, ended, then, expect):
    """Two ports: "db" takes one, a filler the other. While "db"'s name is kept after a lost connection its
    port is kept with it: its secret gets it back, nobody else gets it; after the grace, or after a clean
    end, it is anyone's."""
    server, _ = tcp_server(start, 2, "--resume-grace", "2")

    async def go():
        db, kind, first = await tcp_tunnel(server, "db", token="t")
        assert kind == "TunnelCreated", first
        port = port_of(first)
        filler, kind, _ = await tcp_tunnel(server, "filler", token="f")
        assert kind == "TunnelCreated"
        if ended == "lost":
            await lose(db)
            server.wait_line(r"tunnel closed db .*connection lost")
        else:
            await db.close()
            server.wait_line(r"tunnel closed db .*client closed")
        assert refused(port)
        if then == "other token after the grace":
            wait_metric(server, "tulvex_tcp_ports_in_use", 1)
        if then == "resume":
            _, kind, payload = await tcp_tunnel(server, "db", token="t", secret=first["resume_secret"])
        else:
            _, kind, payload = await tcp_tunnel(server, "victim-port", token="u")
        if expect == "the port":
            assert kind == "TunnelCreated" and port_of(payload) == port, payload
            # The port listens for its new tunnel.
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
        else:
            assert (kind, payload) == ("Error", expect)
            assert refused(port)
        await filler.close()
    run(go())


def test_ports_per_token_are_bounded_counting_the_kept_ones(start):
    server, _ = tcp_server(start, 5, "--max-tcp-ports-per-token", "2", "--resume-grace", "30")

    async def go():
        a, _, first = await tcp_tunnel(server, "a", token="t")
        b, kind, _ = await tcp_tunnel(server, "b", token="t")
        assert kind == "TunnelCreated"
        _, kind, why = await tcp_tunnel(server, "c", token="t")
        assert (kind, why) == ("Error", "Too many TCP ports for this token (at most 2)")
        # Another token has its own count; the token's http tunnels are not counted.
        u, kind, _ = await tcp_tunnel(server, "u", token="u")
        assert kind == "TunnelCreated"
        web = await TunnelClient.connect(server)
        assert (await web.create("web", token="t"))[0] == "TunnelCreated"
        # A port kept after a lost connection still counts; its secret's holder gets it back.
        await lose(a)
        server.wait_line(r"tunnel closed a .*connection lost")
        _, kind, why = await tcp_tunnel(server, "c", token="t")
        assert (kind, why) == ("Error", "Too many TCP ports for this token (at most 2)")
        again, kind, payload = await tcp_tunnel(server, "a", token="t", secret=first["resume_secret"])
        assert kind == "TunnelCreated" and port_of(payload) == port_of(first), payload
        # A clean end frees a place at once.
        await b.close()
        server.wait_line(r"tunnel closed b .*client closed")
        c, kind, _ = await tcp_tunnel(server, "c", token="t")
        assert kind == "TunnelCreated"
        for t in (again, c, u, web):
            await t.close()
    run(go())


def test_refusals_of_tcp_tunnels(start):
    plain = start("--streams")
    server, _ = tcp_server(start, 2)

    async def go():
        _, kind, why = await tcp_tunnel(plain, "db")
        assert (kind, why) == ("Error", "TCP tunnels are not supported by this server")
        _, kind, why = await tcp_tunnel(server, "db", streams=False)
        assert (kind, why) == ("Error", "TCP tunnels need a client that supports streams")
    run(go())


def test_connections_past_the_bound_are_refused_and_counted(start):
    server, _ = tcp_server(start, 1, "--max-tcp-connections", "2")

    async def go():
        c, kind, payload = await tcp_tunnel(server, "db")
        assert kind == "TunnelCreated", payload
        port = port_of(payload)
        # The raw client never answers its streams: the first two connections stay open, waiting.
        held = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(2)]
        deadline = time.monotonic() + 10
        while server.metrics()["tulvex_tcp_connections"] < 2:
            assert time.monotonic() < deadline, server.metrics()
            time.sleep(0.05)
        with pytest.raises((ConnectionResetError, BrokenPipeError)):
            # Reset at once, never an orderly end: on a busy machine the reset may even come before the
            # connect returns.
            with socket.create_connection(("127.0.0.1", port), timeout=5) as extra:
                while extra.recv(1):
                    pass
            raise AssertionError("ended, not reset")
        m = server.metrics()
        assert (m["tulvex_tcp_connections_refused_total"], m["tulvex_tcp_connections_total"]) == (1, 2)
        await c.close()
        # The tunnel's end ends its connections too.
        for s in held:
            s.settimeout(10)
            with pytest.raises((ConnectionResetError, BrokenPipeError)):
                while s.recv(1):
                    pass
                raise ConnectionResetError
            s.close()
    run(go())


def test_many_tcp_connections_leave_public_http_registrations_and_metrics_served(start):
    """With 256 descriptors for the whole process, 300 public connections to three tcp tunnels (whose
    client never answers, so they all stay open) take at most their part: a public request to an http
    tunnel is still answered, a new tunnel registers, /metrics answers, and the bound is logged once."""
    server, _ = tcp_server(start, 4, "--max-tcp-connections", "100", open_files=256)

    async def go():
        live = await created(server, "live")
        tunnels = [await tcp_tunnel(server, f"db{i}") for i in range(3)]
        ports = [port_of(payload) for _, _, payload in tunnels]
        flood = []
        for i in range(300):
            with contextlib.suppress(OSError):
                flood.append(socket.create_connection(("127.0.0.1", ports[i % 3]), timeout=10))
        deadline = time.monotonic() + 30
        while (m := server.metrics())["tulvex_tcp_connections_total"] + m["tulvex_tcp_connections_refused_total"] < 300:
            assert time.monotonic() < deadline, m
            await asyncio.sleep(0.1)
        assert 0 < m["tulvex_tcp_connections"] <= 256 // 2

        for i in range(5):
            task = asyncio.create_task(http_request(server.http_port, server.host("live"), path=f"/{i}", timeout=20))
            req = await live.request(timeout=30)
            await live.answer(req["request_id"], 200, body=req["path"].encode())
            assert (await task)[::2] == (200, f"/{i}".encode())
        late = await created(server, "late")
        # No descriptor is left for another tcp tunnel's listener: refused, with why.
        _, kind, why = await tcp_tunnel(server, "more")
        assert (kind, why) == ("Error", "No room for another TCP tunnel on this server")
        server.wait_line(r"tcp connections at their bound .*closed at accept$")
        assert sum("connections at their bound" in line for line in server.lines) == 1
        for s in flood:
            s.close()
        for c in [live, late] + [c for c, _, _ in tunnels]:
            await c.close()
    run(go(), timeout=120)


# ---- end to end through tulvex-bridge ----

@pytest.fixture
def bridge():
    b = Bridge()
    yield b
    b.close()


def tcp_create(bridge, server, port, name):
    ok, info = bridge.call("create_tunnel", {"protocol": "tcp", "localPort": port, "subdomain": name,
                                             "serverUrl": f"ws://127.0.0.1:{server.tunnel_port}", "authToken": ""})
    assert ok, info
    return info, port_of(info)


class Local:
    """A local TCP service: `handle(conn)` runs per connection in a thread of its own."""

    def __init__(self, handle):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.handle = handle
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        with conn:
            self.handle(conn)

    def close(self):
        self.sock.close()


def echo(conn):
    while data := conn.recv(1 << 16):
        conn.sendall(data)


def count_then_answer(conn):
    """Reads until the peer's end, then answers how many bytes came, and ends."""
    n = 0
    while data := conn.recv(1 << 16):
        n += len(data)
    conn.sendall(f"got {n} bytes".encode())


def test_64_mib_each_way_unchanged(start, bridge):
    server, _ = tcp_server(start, 2)
    local = Local(echo)
    try:
        info, port = tcp_create(bridge, server, local.port, "echo")
        payload = random.randbytes(64 << 20)
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        received = hashlib.sha256()
        got = [0]

        def reader():
            while got[0] < len(payload):
                data = sock.recv(1 << 20)
                if not data:
                    break
                received.update(data)
                got[0] += len(data)
        t = threading.Thread(target=reader)
        t.start()
        sock.sendall(payload)
        t.join(120)
        assert got[0] == len(payload)
        assert received.digest() == hashlib.sha256(payload).digest()
        sock.close()
        # One connection in the figures, its bytes each way.
        deadline = time.monotonic() + 10
        while (stats := bridge.call("get_tunnel_stats", {"tunnelId": info["id"]})[1])["bytes_out"] < len(payload):
            assert time.monotonic() < deadline, stats
            time.sleep(0.05)
        assert (stats["connections"], stats["bytes_in"], stats["bytes_out"]) == (1, len(payload), len(payload))
        m = server.metrics()
        assert m["tulvex_tcp_bytes_in_total"] == m["tulvex_tcp_bytes_out_total"] == len(payload)
    finally:
        local.close()


def test_half_close_passes_and_the_inspector_lists_the_connection(start, bridge):
    server, _ = tcp_server(start, 2)
    local = Local(count_then_answer)
    try:
        info, port = tcp_create(bridge, server, local.port, "half")
        sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        sock.sendall(b"x" * 300000)
        # The figures show the bytes while the connection lasts.
        deadline = time.monotonic() + 10
        while (stats := bridge.call("get_tunnel_stats", {"tunnelId": info["id"]})[1])["bytes_in"] < 300000:
            assert time.monotonic() < deadline, stats
            time.sleep(0.05)
        assert (stats["bytes_in"], stats["connections"]) == (300000, 1)
        sock.shutdown(socket.SHUT_WR)  # our end: the local service sees EOF and still answers
        answer = b""
        while data := sock.recv(4096):
            answer += data
        assert answer == b"got 300000 bytes"
        sock.close()

        deadline = time.monotonic() + 10
        while not (listed := ended_connections(bridge, info["id"])):
            assert time.monotonic() < deadline
            time.sleep(0.05)
        [x] = listed
        assert (x["method"], x["status"], x["request_body_size"], x["response_body_size"]) == ("TCP", 0, 300000, 16)
        stats = bridge.call("get_tunnel_stats", {"tunnelId": info["id"]})[1]
        assert (stats["bytes_in"], stats["bytes_out"]) == (300000, 16)  # counted once
        assert x["path"].startswith("from 127.0.0.1:")
        assert dict(x["response_headers"]) == {"tulvex-tcp-end": "closed"}
        # No bodies are kept, and nothing is replayed.
        ok, detail = bridge.call("get_tunnel_request", {"tunnelId": info["id"], "seq": x["seq"]})
        assert ok and detail["request_body"] == detail["response_body"] == ""
        ok, why = bridge.call("replay_request", {"tunnelId": info["id"], "seq": x["seq"]})
        assert (ok, why) == (False, f"Cannot replay request {x['seq']}: it is a TCP connection, whose bytes are not kept")
    finally:
        local.close()


def test_a_local_service_that_is_not_there_resets_the_public_connection(start, bridge):
    from peers import free_port
    server, _ = tcp_server(start, 2)
    info, port = tcp_create(bridge, server, free_port(), "down")
    started = time.monotonic()
    with pytest.raises(ConnectionResetError):
        # On a busy machine the reset may come before the connect is seen through.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            while sock.recv(1):
                pass
            raise AssertionError("an orderly end instead of a reset")
    assert time.monotonic() - started < 30  # nothing listens there: no bound is waited out
    deadline = time.monotonic() + 10
    while not (listed := ended_connections(bridge, info["id"])):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert listed[0]["response_headers"][0][1].startswith("refused: ")


@pytest.mark.skipif(not shutil.which("redis-server"), reason="redis-server is not installed")
def test_a_real_redis_behind_a_tcp_tunnel(start, bridge, tmp_path):
    from peers import free_port
    redis_port = free_port()
    redis = subprocess.Popen(["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1", "--save", "",
                              "--appendonly", "no", "--dir", str(tmp_path)], stdout=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while subprocess.run(["redis-cli", "-p", str(redis_port), "ping"], capture_output=True,
                             text=True).stdout.strip() != "PONG":
            assert time.monotonic() < deadline, "redis-server did not start"
            time.sleep(0.05)
        server, _ = tcp_server(start, 2)
        info, port = tcp_create(bridge, server, redis_port, "redis")

        def cli(*args, stdin=None):
            r = subprocess.run(["redis-cli", "-p", str(port), *args], input=stdin, capture_output=True, text=True,
                               timeout=30)
            assert r.returncode == 0, r.stderr
            return r.stdout
        assert cli("set", "greeting", "hello through the tunnel") == "OK\n"
        assert cli("get", "greeting") == "hello through the tunnel\n"
        # A pipe of a thousand commands on one connection, and a value of 4 MiB.
        commands = "".join(f"SET k{i} {i}\n" for i in range(1000)) + "DBSIZE\n"
        assert cli("--pipe", stdin=commands).strip().endswith("errors: 0, replies: 1001")
        big = "v" * (4 << 20)
        assert cli("-x", "set", "big", stdin=big) == "OK\n"
        assert cli("strlen", "big") == f"{len(big)}\n"
        assert cli("dbsize") == "1002\n"
    finally:
        redis.terminate()
        redis.wait(10)
