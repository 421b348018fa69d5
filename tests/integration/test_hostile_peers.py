"""A hostile tunnel server or local service must not crash, hang or bloat the client: oversized heads and
trailers, protocol-breaking frames, odd handshake answers and floods of headers, each against the bridge."""
import os
import time

import pytest

from conftest import Bridge
from hostile_peers import (OP_PING, OP_TEXT, RSV1, RawHttpService, RawWsServer, answering, frame,
                           registering)
from peer_fixtures import servers, service  # noqa: F401 (pytest fixtures)
from test_tunnel import FAST, args, fast, status_of, wait_for  # noqa: F401 (fast: a pytest fixture)

SANITIZED = bool(os.environ.get("TULVEX_SANITIZED"))
MB = 1 << 20


def bridge_with(*extra):
    return Bridge(FAST + list(extra))


@pytest.fixture
def raw_servers():
    started = []

    def start(handler):
        s = RawWsServer(handler)
        started.append(s)
        return s
    yield start
    for s in started:
        s.stop()
    for s in started:
        assert s.errors == []


@pytest.fixture
def raw_service():
    started = []

    def start(routes):
        s = RawHttpService(routes)
        started.append(s)
        return s
    yield start
    for s in started:
        s.stop()


def alive(b):
    return b.proc.poll() is None


def ask(b, tunnel, method="GET", path="/", headers=(), timeout=10):
    """Sends one request into the tunnel and waits for its response; fails at once if the bridge dies."""
    rid = tunnel.send_request(method, path, headers)
    return response(b, tunnel, rid, timeout)


def response(b, tunnel, rid, timeout=10):
    end = time.monotonic() + timeout
    while True:
        assert alive(b), f"the bridge died (exit status {b.proc.returncode})"
        try:
            return tunnel.wait_response(rid, 0.5)
        except TimeoutError:
            if time.monotonic() > end:
                raise


def peak_rss(b):
    """The bridge's peak resident set so far (VmHWM), in bytes."""
    with open(f"/proc/{b.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def check_peak_growth(b, before, limit):
    if SANITIZED:
        pytest.skip("peak memory means nothing under AddressSanitizer")
    grown = peak_rss(b) - before
    assert grown < limit, f"peak RSS grew by {grown / MB:.0f} MB"


def chunked_head(extra=b""):
    return b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n" + extra + b"\r\n"


def is_502(r, prefixes):
    return (r["status"] == 502 and r["headers"] == [("content-type", "text/plain")]
            and r["body"].startswith(prefixes))


def huge_field(part, size):
    if part == "name":
        return b"N" * size + b": v"
    return b"X-T: " + b"a" * size


SIZES = [("name", 65534), ("name", 70000), ("value", 65534), ("value", 70000)]


# ---- the peer itself ----

def test_the_raw_server_registers_and_relays_like_a_real_one(fast, raw_servers, service):
    srv = raw_servers(registering())
    info = fast.ok("create_tunnel", args(srv.url, service.port))
    conn = srv.connection()
    assert info["id"] == conn.tunnel_id and conn.create["local_port"] == service.port
    r = ask(fast, conn, "GET", "/echo")
    assert r["status"] == 200 and b'"/echo"' in r["body"]
    assert all(f.masked for f in conn.frames)
    assert status_of(fast, info["id"]) == "active" and alive(fast)


# ---- trailers and heads with huge fields ----

@pytest.mark.parametrize("part,size", SIZES)
def test_a_huge_trailer_field_from_the_local_service_is_a_502(fast, servers, raw_service, part, size):
    local = raw_service({"/t": chunked_head() + b"5\r\nhello\r\n0\r\n" + huge_field(part, size) + b"\r\n\r\n"})
    srv = servers()
    fast.ok("create_tunnel", args(srv.url, local.port))
    t = srv.tunnel()
    r = ask(fast, t, "GET", "/t")
    assert is_502(r, (b"Read body error: ", b"Cannot connect to localhost:")), r
    assert alive(fast)
    assert ask(fast, t, "GET", "/next")["status"] == 200
    assert alive(fast)


@pytest.mark.parametrize("part,size", SIZES)
def test_a_huge_trailer_field_in_a_refused_handshake_is_a_connect_failure(fast, raw_servers, part, size):
    srv = raw_servers(answering(b"HTTP/1.1 400 Bad Request\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"
                                + huge_field(part, size) + b"\r\n\r\n"))
    ok, err = fast.call("create_tunnel", args(srv.url), timeout=15)
    assert not ok and err.startswith("Failed to connect to server: "), err
    assert alive(fast)


# ---- endless answers ----

def test_an_endless_trailer_is_cut_off(fast, servers, raw_service):
    def endless():
        yield chunked_head() + b"5\r\nhello\r\n0\r\nX-T: "
        for _ in range(200 * MB // 65536):
            yield b"a" * 65536
    local = raw_service({"/t": endless})
    srv = servers()
    fast.ok("create_tunnel", args(srv.url, local.port))
    t = srv.tunnel()
    before = peak_rss(fast)
    r = ask(fast, t, "GET", "/t", timeout=20)
    assert is_502(r, b"Read body error: "), r
    assert alive(fast)
    check_peak_growth(fast, before, 64 * MB)


def test_a_huge_body_on_a_refused_handshake_is_not_read(raw_servers):
    b = bridge_with("--connect-timeout-ms", "10000")
    try:
        srv = raw_servers(answering(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 1500000000\r\n\r\n",
                                    lambda: (b"x" * 65536 for _ in range(1500000000 // 65536))))
        before = peak_rss(b)
        started = time.monotonic()
        ok, err = b.call("create_tunnel", args(srv.url), timeout=15)
        took = time.monotonic() - started
        assert not ok and err.startswith("Failed to connect to server: "), err
        assert took < 5, f"{took:.1f} s"
        assert alive(b)
        check_peak_growth(b, before, 64 * MB)
    finally:
        b.close()


# ---- relayed request heads ----

@pytest.mark.parametrize("part,size", SIZES)
def test_a_huge_request_header_is_refused_before_connecting(fast, servers, service, part, size):
    srv = servers()
    info = fast.ok("create_tunnel", args(srv.url, service.port))
    service.wait_connections(1)  # the create's check of the local port: a connect, nothing sent
    t = srv.tunnel()
    header = ("x" * size, "v") if part == "name" else ("X-Big", "a" * size)
    r = ask(fast, t, "GET", "/echo", [header])
    assert is_502(r, b"Build request error: "), r
    assert service.connections == 1
    assert status_of(fast, info["id"]) == "active"
    assert ask(fast, t, "GET", "/echo")["status"] == 200
    assert alive(fast)


def test_many_small_request_headers_arrive_in_order(fast, servers, raw_service):
    local = raw_service({})
    srv = servers()
    fast.ok("create_tunnel", args(srv.url, local.port))
    headers = [(f"x-h{i}", f"v{i}") for i in range(500)]
    r = ask(fast, srv.tunnel(), "GET", "/h", headers)
    assert r["status"] == 200 and r["body"] == b"ok", r
    [(method, path, sent)] = local.requests
    assert (method, path) == ("GET", "/h")
    assert [h for h in sent if h[0].startswith("x-h")] == headers
    assert alive(fast)


def flood_request(n):
    """An HttpRequest with n empty headers named "a", as compact JSON text."""
    rid = "5b0e2c1a-8d4f-4e6b-9a3c-7f1d2e0b9c84"
    text = ('{"HttpRequest":{"request_id":"%s","method":"GET","path":"/echo","headers":[' % rid
            + ",".join(['["a",""]'] * n) + '],"body":[]}}')
    return rid, text


@pytest.fixture
def patient():
    """A bridge with the quick bounds but the silence bound: a flood of megabytes takes a busy machine's
    test server more than a second to send, and silence is not what the flood tests are about."""
    b = bridge_with("--idle-timeout-ms", "60000")
    yield b
    b.close()


def test_a_flood_of_request_headers_is_refused_in_reasonable_time(patient, servers, service):
    fast = patient
    srv = servers()
    fast.ok("create_tunnel", args(srv.url, service.port))
    service.wait_connections(1)  # the create's check of the local port: a connect, nothing sent
    t = srv.tunnel()
    rid, text = flood_request(200_000)
    t.send_text(text)
    r = response(fast, t, rid, timeout=20)
    assert is_502(r, b"Build request error: "), r
    assert service.connections == 1
    assert alive(fast)


def test_a_huge_flood_of_request_headers_stays_small(patient, servers, service):
    fast = patient
    if SANITIZED:
        pytest.skip("peak memory means nothing under AddressSanitizer")
    srv = servers()
    fast.ok("create_tunnel", args(srv.url, service.port))
    t = srv.tunnel()
    rid, text = flood_request(2_000_000)
    before = peak_rss(fast)
    t.send_text(text)
    r = response(fast, t, rid, timeout=20)
    assert r["status"] == 502, r
    assert alive(fast)
    check_peak_growth(fast, before, 150 * MB)


# ---- frames that break the protocol ----

VIOLATIONS = [
    pytest.param(frame(OP_TEXT, b'"x"', rsv=RSV1), 1002, id="rsv1"),
    pytest.param(frame(3, b""), 1002, id="opcode3"),
    pytest.param(frame(OP_TEXT, b"\xff\xfe"), 1007, id="invalid-utf8"),
    pytest.param(frame(OP_PING, b"p" * 126, length_form=16), 1002, id="long-ping"),
]


@pytest.mark.parametrize("bad,code", VIOLATIONS)
def test_a_broken_frame_while_registering_fails_at_once(raw_servers, bad, code):
    b = bridge_with("--answer-timeout-ms", "20000", "--close-timeout-ms", "500")
    try:
        srv = raw_servers(registering(lambda c: c.send(bad), created=False))
        started = time.monotonic()
        ok, err = b.call("create_tunnel", args(srv.url), timeout=25)
        took = time.monotonic() - started
        assert not ok and err.startswith("WebSocket error: "), err
        assert took < 8, f"{took:.1f} s"
        close = srv.connection().close_frame(timeout=1)
        assert close is not None and close.close_code == code, srv.connection().frames
        assert alive(b)
    finally:
        b.close()


@pytest.mark.parametrize("bad,code", VIOLATIONS)
def test_a_broken_frame_on_a_registered_tunnel_ends_it_at_once(raw_servers, bad, code):
    b = bridge_with("--idle-timeout-ms", "30000", "--close-timeout-ms", "500")
    try:
        srv = raw_servers(registering())
        info = b.ok("create_tunnel", args(srv.url))
        started = time.monotonic()
        srv.connection().send(bad)
        assert wait_for(lambda: status_of(b, info["id"]) == "disconnected", 10)
        took = time.monotonic() - started
        assert took < 8, f"{took:.1f} s"
        assert alive(b)
    finally:
        b.close()


# ---- the opening handshake's answer ----

@pytest.mark.parametrize("header", [("Sec-WebSocket-Extensions", "permessage-deflate"),
                                    ("Sec-WebSocket-Protocol", "chat")], ids=["extension", "subprotocol"])
def test_an_answer_that_selects_what_was_not_offered_is_refused(fast, raw_servers, header):
    srv = raw_servers(registering(extra_headers=[header]))
    ok, err = fast.call("create_tunnel", args(srv.url))
    assert not ok and err.startswith("Failed to connect to server: "), err
    assert fast.ok("get_tunnels") == []
    assert alive(fast)


# ---- local response heads ----

@pytest.mark.parametrize("byte", [b"\x01", b"\x7f", b"\x00"], ids=["soh", "del", "nul"])
def test_a_control_byte_in_a_response_header_value_is_blanked(fast, servers, raw_service, byte):
    local = raw_service({"/c": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Bad: a" + byte
                         + b"b\r\nX-Good: g\r\nContent-Length: 5\r\n\r\nhello"})
    srv = servers()
    fast.ok("create_tunnel", args(srv.url, local.port))
    r = ask(fast, srv.tunnel(), "GET", "/c")
    assert r["status"] == 200, r
    assert ("x-bad", "") in r["headers"]
    assert ("content-type", "text/plain") in r["headers"] and ("x-good", "g") in r["headers"]
    assert r["body"] == b"hello"
    assert alive(fast)


def test_trailer_fields_are_not_relayed_as_headers(fast, servers, raw_service):
    local = raw_service({"/c": chunked_head(b"Trailer: X-Trailer\r\n")
                         + b"5\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"})
    srv = servers()
    fast.ok("create_tunnel", args(srv.url, local.port))
    r = ask(fast, srv.tunnel(), "GET", "/c")
    assert r["status"] == 200, r
    assert "x-trailer" not in [n for n, _ in r["headers"]], r["headers"]
    assert ("content-type", "text/plain") in r["headers"]
    assert r["body"] == b"hello world"
    assert alive(fast)
