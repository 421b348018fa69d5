"""Streams that hold: tulvex-bridge behind tulvex-server --streams, against the ordinary ways public
clients and local services end things early. Thousands of abandoned requests, time-outs and reset tcp
connections, and hundreds of abandoned downloads, must leave the tunnel answering; a stream session that
ends must end the tunnel with its reason, never leave it "active" and dead."""
import socket
import struct
import threading
import time

import pytest

from peers import SANITIZED, run
from test_end_to_end import Bridge, create, public
from test_streams import Service

# Well past the ~1000 resets at which the library's guard used to end a tunnel's session.
ABANDONED = 1500 if SANITIZED else 3000
BATCH = 100


class Holding:
    """A local service that reads each request and never answers it, but for GET /ok; it counts the
    requests it has held."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.seen = 0
        self.cond = threading.Condition()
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
            try:
                head = conn.recv(1 << 16)
                if head.startswith(b"GET /ok "):
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
                    return
                if head:
                    with self.cond:
                        self.seen += 1
                        self.cond.notify_all()
                while conn.recv(1 << 16):  # until the tunnel drops the local connection
                    pass
            except OSError:
                pass

    def wait_seen(self, n, timeout=60):
        with self.cond:
            assert self.cond.wait_for(lambda: self.seen >= n, timeout), (self.seen, n)

    def close(self):
        self.sock.close()


@pytest.fixture
def bridge():
    b = Bridge()
    yield b
    b.close()


def reset_close(s):
    """Closes with a reset, as a client that gives up does."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def tunnel_state(bridge):
    ok, tunnels = bridge.call("get_tunnels")
    assert ok, tunnels
    return tunnels[0]


@pytest.mark.parametrize("how", ["public clients leave", "requests time out"])
def test_thousands_of_abandoned_requests_leave_the_tunnel_answering(start, bridge, how):
    timeout = how == "requests time out"
    server = start("--streams", "--request-timeout", "1" if timeout else "30")
    holding = Holding()
    try:
        ok, info = create(bridge, server, holding.port, "held")
        assert ok, info
        for first in range(0, ABANDONED, BATCH):
            socks = []
            for _ in range(BATCH):
                s = socket.create_connection(("127.0.0.1", server.http_port), timeout=30)
                s.sendall(f"GET /never HTTP/1.1\r\nHost: {server.host('held')}\r\n\r\n".encode())
                socks.append(s)
            # Each request has reached the local service, so its stream is open on both sides.
            holding.wait_seen(first + BATCH)
            for s in socks:
                if timeout:
                    assert s.recv(64).startswith(b"HTTP/1.1 504"), "the server answers each one in time"
                    s.close()
                else:
                    reset_close(s)
        # The same tunnel, never ended nor registered again, still relays.
        assert public(server, "held", "/ok")[::2] == (200, b"ok")
        assert tunnel_state(bridge)["status"] == "active"
        assert not any("tunnel closed held" in line for line in server.lines), server.lines[-5:]
        assert server.metrics()["tulvex_stream_sessions_ended_total"] == 0
    finally:
        holding.close()


def test_thousands_of_reset_tcp_connections_leave_the_tunnel_answering(start, bridge):
    from test_tcp import Local, free_range, tcp_create
    low, high = free_range(2)
    server = start("--streams", "--tcp-ports", f"{low}-{high}", "--tcp-listen-host", "127.0.0.1",
                   "--max-tcp-connections", "1000")
    seen = threading.Semaphore(0)

    def echo_once_seen(conn):
        seen.release()
        while data := conn.recv(1 << 16):
            conn.sendall(data)
    holding = Local(echo_once_seen)
    holding.sock.listen(1024)  # a hundred connections at once
    try:
        _, port = tcp_create(bridge, server, holding.port, "resets")
        for batch in range(0, ABANDONED, BATCH):
            socks = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(BATCH)]
            for i in range(BATCH):
                assert seen.acquire(timeout=60), (batch, i, tunnel_state(bridge)["status"], server.metrics())
            for s in socks:
                reset_close(s)
        # The tunnel still carries bytes both ways.
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(b"still here")
            assert s.recv(64) == b"still here"
        assert tunnel_state(bridge)["status"] == "active"
        assert not any("tunnel closed resets" in line for line in server.lines), server.lines[-5:]
    finally:
        holding.close()


def test_abandoned_downloads_leave_the_tunnels_window_whole(start, bridge):
    # Each client reads 1 MB of 64 MiB and leaves with up to a stream window unread in the server; were
    # those bytes never given back, the tunnel's 16 MiB window would be gone after about forty of them.
    server = start("--streams")
    service = Service()
    try:
        ok, info = create(bridge, server, service.port, "dl")
        assert ok, info
        for _ in range(100 if SANITIZED else 200):
            with socket.create_connection(("127.0.0.1", server.http_port), timeout=30) as s:
                s.sendall(f"GET /big/{64 << 20} HTTP/1.1\r\nHost: {server.host('dl')}\r\n\r\n".encode())
                got = 0
                while got < 1_000_000:
                    data = s.recv(1 << 16)
                    assert data
                    got += len(data)
        status, _, body = public(server, "dl", f"/big/{1 << 20}")
        assert status == 200 and len(body) == 1 << 20
        # Nothing is left held once the streams are gone.
        deadline = time.monotonic() + 10
        while server.metrics()["tulvex_answer_bytes_held"] and time.monotonic() < deadline:
            time.sleep(0.05)
        assert server.metrics()["tulvex_answer_bytes_held"] == 0
    finally:
        service.stop()


def test_a_goodbye_from_the_client_ends_its_tunnel_with_the_reason(start, bridge):
    # A client whose HTTP/2 session says GOAWAY takes no more streams: its tunnel ends at once, said and
    # counted, instead of answering 502 to every request while it looks active.
    server = start("--streams")
    service = Service()
    try:
        ok, info = create(bridge, server, service.port, "good")
        assert ok, info

        async def go():
            from test_streams import raw_streams_tunnel
            t, created = await raw_streams_tunnel(server, "bye")
            assert b'"streams":1' in created
            settings = bytes([0, 0, 0, 4, 0, 0, 0, 0, 0])
            goaway = bytes([0, 0, 8, 7, 0, 0, 0, 0, 0]) + struct.pack("!II", 0, 0)
            await t.send(0x2, settings + goaway)
            started = time.monotonic()
            while (frame := await t.read_frame()) is not None and frame[0] != 0x8:
                pass
            t.close()
            return time.monotonic() - started
        assert run(go()) < 5
        server.wait_line(r"tunnel closed bye .*: its stream session ended: the peer said goodbye: NO_ERROR")
        assert server.metrics()["tulvex_stream_sessions_ended_total"] == 1
        assert public(server, "good", "/plain")[2] == b"plain"
    finally:
        service.stop()


def test_a_head_larger_than_the_client_takes_is_refused_and_the_tunnel_goes_on(start, bridge):
    # The server takes heads up to 400 kB; the client takes 64 KiB of fields. A 295 KB head is refused by
    # the server with 431 instead of costing the tunnel its session.
    server = start("--streams", "--max-header-bytes", "400000")
    service = Service()
    try:
        ok, info = create(bridge, server, service.port, "heads")
        assert ok, info
        fields = "".join(f"X-Big-{i}: {'a' * 5000}\r\n" for i in range(59))
        with socket.create_connection(("127.0.0.1", server.http_port), timeout=30) as s:
            s.sendall(f"GET /plain HTTP/1.1\r\nHost: {server.host('heads')}\r\n{fields}\r\n".encode())
            assert s.recv(64).startswith(b"HTTP/1.1 431")
        assert public(server, "heads", "/plain")[::2] == (200, b"plain")
        assert server.metrics()["tulvex_stream_sessions_ended_total"] == 0
    finally:
        service.stop()


def test_uploads_into_a_zero_window_stay_within_max_buffered(start, bridge):
    # A local service that never reads: the tunnel's windows fill, then what the server reads from the
    # public clients waits in its memory. --max-buffered bounds it (one read of 64 KiB per upload past it).
    bound, uploads, piece = 1 << 20, 60, 64 << 10  # past the bound long before each stream's own 64 KiB
    server = start("--streams", "--max-buffered", str(bound))
    deaf = socket.socket()
    deaf.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # taken by what it accepts
    deaf.bind(("127.0.0.1", 0))
    deaf.listen(256)
    held = []
    threading.Thread(target=lambda: [held.append(deaf.accept()[0]) for _ in range(uploads)], daemon=True).start()
    socks = []
    try:
        ok, info = create(bridge, server, deaf.getsockname()[1], "deaf")
        assert ok, info
        stop = threading.Event()

        def push(s):
            try:
                while not stop.is_set():
                    s.send(b"u" * piece)
            except OSError:
                pass
        for _ in range(uploads):
            s = socket.create_connection(("127.0.0.1", server.http_port), timeout=60)
            s.sendall(f"POST /up HTTP/1.1\r\nHost: {server.host('deaf')}\r\nContent-Length: {1 << 30}\r\n\r\n"
                      .encode())
            socks.append(s)
            threading.Thread(target=push, args=(s,), daemon=True).start()
        # The bridge first fills each local connection's socket buffers (megabytes each) before the windows
        # fill: on a busy machine, under the sanitizers, that takes well over a minute.
        deadline = time.monotonic() + 240
        while server.metrics()["tulvex_upload_bytes_held"] < bound and time.monotonic() < deadline:
            time.sleep(0.1)
        assert server.metrics()["tulvex_upload_bytes_held"] >= bound, "the windows never filled"
        time.sleep(1)
        assert server.metrics()["tulvex_upload_bytes_held"] <= bound + uploads * piece
        stop.set()
    finally:
        for s in socks:
            s.close()
        deaf.close()
        for s in held:
            s.close()
    deadline = time.monotonic() + 20
    while server.metrics()["tulvex_upload_bytes_held"] and time.monotonic() < deadline:
        time.sleep(0.1)
    assert server.metrics()["tulvex_upload_bytes_held"] == 0
