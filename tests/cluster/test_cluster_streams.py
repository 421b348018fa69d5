"""What one node carries, every node carries: a request that reaches a node that does not hold its tunnel is
passed on to the node that does as it comes, and the answer comes back the same way. Event streams,
bodies larger than --max-body both ways, WebSockets, and the end of a holder that goes away mid-answer,
through tulvex-bridge holding its tunnel on node A and public clients on node B."""
import asyncio
import hashlib
import os
import socket
import threading

import pytest
import websockets

from peers import SANITIZED, run
from test_end_to_end import Bridge, create, public
from test_streams import Service, pattern, read_head


@pytest.fixture
def service():
    s = Service()
    yield s
    s.stop()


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
        f = s.makefile("rb")
        status, headers = read_head(f)
        assert status == 200 and headers["transfer-encoding"] == "chunked"
        size = int(f.readline(), 16)
        assert f.read(size + 2) == b"data: first\n\n\r\n"
        # The first event came through node b while the service still holds the second.
        assert not service.release.is_set()
        service.release.set()
        size = int(f.readline(), 16)
        assert f.read(size + 2) == b"data: second\n\n\r\n"
        assert f.readline() == b"0\r\n" and f.readline() == b"\r\n"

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


def test_a_websocket_works_through_the_other_node(make_cluster):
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
    port = holder["server"].sockets[0].getsockname()[1]
    a, b = make_cluster(nodes=2).nodes
    bridge = Bridge()
    try:
        ok, info = create(bridge, a, port, "ws")
        assert ok, info

        async def talk():
            async with websockets.connect(f"ws://ws.{b.domain}:{b.http_port}/", host="127.0.0.1",
                                          port=b.http_port, max_size=None) as ws:
                # Random bytes: WebSocket compression leaves them as large on the wire.
                for message in ["hello", "x" * 70000, b"\x00\x01\x02", os.urandom(1 << 20)]:
                    await ws.send(message)
                    assert await asyncio.wait_for(ws.recv(), 20) == message
        run(talk())
        assert b.wait_line(r"ws\.localhost(:\d+)? GET / 101 ")
        m = b.metrics()
        assert m["tulvex_passed_on_bytes_out_total"] >= (1 << 20), {k: v for k, v in m.items() if "passed" in k}
    finally:
        bridge.close()

        async def close():
            holder["server"].close()
            await holder["server"].wait_closed()
        asyncio.run_coroutine_threadsafe(close(), loop).result(10)
        loop.call_soon_threadsafe(loop.stop)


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
