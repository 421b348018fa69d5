"""What one node carries, every node carries: a request that reaches a node that does not hold its tunnel is
passed on to the node that does as it comes, and the answer comes back the same way. Event streams,
bodies larger than --max-body both ways, WebSockets, and the end of a holder that goes away mid-answer,
through tulvex-bridge holding its tunnel on node A and public clients on node B."""
import asyncio
import hashlib
import os
import socket
import subprocess
import time

import pytest
import websockets

from peers import SANITIZED, free_port, run
from test_end_to_end import Bridge, create, public
from test_streams import expect_events_as_they_come, pattern, read_head, service, ws_echo  # noqa: F401 (fixtures)


@pytest.fixture
def two_nodes(make_cluster, service):
    """Nodes a and b with a 1 MiB --max-body, the tunnel "st" held on a by the real client."""
    cluster = make_cluster("--max-body", str(1 << 20), nodes=2)
    a, b = cluster.nodes
    bridge = Bridge()
    ok, info = create(bridge, a, service.port, "st")
    assert ok, info
    yield cluster, a, b
    bridge.close()


def test_event_streams_and_bodies_past_max_body_pass_through_the_other_node(two_nodes, service):
    _, a, b = two_nodes
    with socket.create_connection(("127.0.0.1", b.http_port), timeout=20) as s:
        s.sendall(f"GET /sse-chunked HTTP/1.1\r\nHost: st.{b.domain}\r\n\r\n".encode())
        expect_events_as_they_come(s.makefile("rb"), service)  # through node b

    n = (8 << 20 if SANITIZED else 24 << 20) | 12345  # past --max-body many times over
    status, headers, body = public(b, "st", f"/big/{n}")
    assert status == 200 and len(body) == n and body == pattern(n)
    upload = pattern(n)[::-1]
    expected = (200, f"{n} {hashlib.sha256(upload).hexdigest()}".encode())
    status, _, body = public(b, "st", "/up", "POST", upload)
    assert (status, body) == expected

    def chunks():
        for i in range(0, len(upload), 1 << 20):
            yield upload[i:i + (1 << 20)]
    status, _, body = public(b, "st", "/up", "POST", chunks(), {"Transfer-Encoding": "chunked"})
    assert (status, body) == expected

    m = b.metrics()
    assert m["tulvex_passed_on_open"] == 0
    assert m["tulvex_passed_on_bytes_out_total"] >= n and m["tulvex_passed_on_bytes_in_total"] >= 2 * n
    assert a.metrics()["tulvex_streams_opened_total"] == 4


async def echo_through(port, name, domain="localhost"):
    async with websockets.connect(f"ws://{name}.{domain}:{port}/", host="127.0.0.1", port=port,
                                  max_size=None) as ws:
        # Random bytes: WebSocket compression leaves them as large on the wire.
        for message in ["hello", "x" * 70000, b"\x00\x01\x02", os.urandom(1 << 20)]:
            await ws.send(message)
            assert await asyncio.wait_for(ws.recv(), 20) == message


def test_a_websocket_works_through_the_other_node(make_cluster, ws_echo):
    a, b = make_cluster(nodes=2).nodes
    bridge = Bridge()
    try:
        ok, info = create(bridge, a, ws_echo, "ws")
        assert ok, info
        run(echo_through(b.http_port, "ws"))
        assert b.wait_line(r"ws\.localhost(:\d+)? GET / 101 ")
        m = b.metrics()
        assert m["tulvex_passed_on_bytes_out_total"] >= (1 << 20), {k: v for k, v in m.items() if "passed" in k}
    finally:
        bridge.close()


@pytest.fixture
def haproxy(tmp_path):
    """HAProxy in TCP mode, round robin over the given ports, as the operator's guide shows it."""
    procs = []

    def go(ports):
        port = free_port()
        cfg = tmp_path / "haproxy.cfg"
        cfg.write_text("\n".join([
            "defaults", "  mode tcp", "  timeout connect 5s", "  timeout client 120s", "  timeout server 120s",
            "frontend public", f"  bind 127.0.0.1:{port}", "  default_backend nodes",
            "backend nodes", "  balance roundrobin",
            *[f"  server n{i} 127.0.0.1:{p}" for i, p in enumerate(ports)], ""]))
        procs.append(subprocess.Popen(["haproxy", "-db", "-f", str(cfg)], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE))
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return port
            except OSError:
                assert procs[-1].poll() is None, procs[-1].stderr.read()
                assert time.monotonic() < deadline, "haproxy did not start"
                time.sleep(0.05)
    yield go
    for p in procs:
        p.kill()
        p.wait()


def test_every_request_succeeds_through_a_load_balancer_whichever_node_takes_it(make_cluster, service, ws_echo,
                                                                                haproxy):
    a, b = make_cluster(nodes=2).nodes
    bridge = Bridge()
    try:
        for name, port in (("st", service.port), ("ws", ws_echo)):
            ok, info = create(bridge, a, port, name)
            assert ok, info
        lb = haproxy([a.http_port, b.http_port])
        for i in range(100):
            status, _, body = public(a, "st", f"/plain?{i}", port=lb)
            assert (status, body) == (200, b"plain"), i
        for _ in range(4):  # each connection to the next node in turn
            run(echo_through(lb, "ws"))
        n = 3 << 20
        assert public(a, "st", f"/big/{n}", port=lb)[2] == pattern(n)
        assert public(a, "st", f"/big/{n}", port=lb)[2] == pattern(n)
        # Round robin (the fixture's own start-up probe took one turn): about half went through b.
        assert b.metrics()["tulvex_requests_forwarded_total"] >= 50
    finally:
        bridge.close()


def test_a_holder_that_dies_mid_answer_breaks_the_answer_off_and_the_other_node_goes_on(two_nodes):
    cluster, a, b = two_nodes
    with socket.create_connection(("127.0.0.1", b.http_port), timeout=20) as s:
        s.sendall(f"GET /endless HTTP/1.1\r\nHost: st.{b.domain}\r\n\r\n".encode())
        f = s.makefile("rb")
        status, headers = read_head(f)
        assert status == 200 and headers["transfer-encoding"] == "chunked"
        assert len(f.read(1 << 20)) == 1 << 20
        cluster.kill(a)
        # The answer is broken off: the connection ends without the chunked body's last chunk.
        rest = b""
        while piece := f.read(1 << 16):
            rest += piece
        assert not rest.endswith(b"0\r\n\r\n")
    # Node b still answers, with its own failure for the tunnel that was on a.
    status, _, body = public(b, "st", "/plain")
    assert status in (404, 502), (status, body)
    assert b.metrics()["tulvex_passed_on_open"] == 0
