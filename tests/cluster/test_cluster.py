"""Three tulvex-servers sharing one Redis: names claimed cluster-wide, public requests forwarded to the
node holding the tunnel, a node's death, Redis' restart, the node-to-node secret, per-token counts."""
import asyncio
import json
import signal
import subprocess
import time

import pytest
import websockets

from conftest import SECRET
from peers import SERVER, Server, TunnelClient, compact, free_port, http_request, raw_http, read_response, run


async def register(node, name, token=""):
    """(client, answer name, payload) of one CreateTunnel on `node`."""
    c = await TunnelClient.connect(node)
    kind, payload = await c.create(name, token=token)
    return c, kind, payload


async def serve_echo(client, seen=None, tag="echo"):
    """Answers every request with a reply built from the request only (so two routes to the same tunnel
    must give the same bytes): status from /status/N, a few fixed headers, the request as JSON."""
    while True:
        try:
            req = await client.request(timeout=120)
        except (websockets.ConnectionClosed, asyncio.TimeoutError):
            return
        if seen is not None:
            seen.append(req)
        path = req["path"]
        status = int(path.split("/status/")[1]) if "/status/" in path else 200
        body = compact({"tag": tag, "method": req["method"], "path": path, "headers": req["headers"],
                        "body": req["body"]}).encode()
        headers = [("Content-Type", "application/json"), ("X-Echo", "One"), ("Set-Cookie", "a=1"),
                   ("Set-Cookie", "b=2"), ("ETag", '"v1"')]
        await client.answer(req["request_id"], status, headers, body)


def raw_request(host, method="GET", path="/", headers=(), body=b"", chunked=False):
    lines = [f"{method} {path} HTTP/1.1", f"Host: {host}", *[f"{n}: {v}" for n, v in headers], "Connection: close"]
    if chunked:
        lines.append("Transfer-Encoding: chunked")
        payload = (f"{len(body):x}\r\n".encode() + body + b"\r\n" if body else b"") + b"0\r\n\r\n"
    else:
        if body or method in ("POST", "PUT"):
            lines.append(f"Content-Length: {len(body)}")
        payload = body
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + payload


def host_of(node, sub):
    # The public port is each node's own; the Host names the tunnel the same way on every node (as behind
    # one load balancer), so the port is left out.
    return f"{sub}.{node.domain}"


CASES = [
    ("GET", "/", (), b"", False),
    ("GET", "/a/b?q=1&r=%20x", (("Accept", "text/html"), ("X-Custom", "Mixed Case"), ("Cookie", "k=v")), b"", False),
    ("POST", "/submit", (("Content-Type", "application/octet-stream"),), bytes(range(256)) * 4, False),
    ("PUT", "/chunked", (("Content-Type", "text/plain"),), b"chunked body", True),
    ("HEAD", "/head", (), b"", False),
    ("DELETE", "/status/204", (), b"", False),
    ("GET", "/status/304", (("If-None-Match", '"v1"'),), b"", False),
    ("GET", "/status/404", (), b"", False),
    ("PATCH", "/status/503", (("X-Forwarded-For", "6.6.6.6"), ("X-Tulvex-Cluster-Secret", "guess")), b"{}", False),
]


def test_tunnel_on_one_node_answers_through_every_node_byte_for_byte(cluster):
    a, b, c = cluster.nodes

    async def go():
        client, kind, payload = await register(a, "shared")
        assert kind == "TunnelCreated", payload
        assert cluster.redis.owner("shared") == a.node
        seen = []
        task = asyncio.create_task(serve_echo(client, seen))
        for method, path, headers, body, chunked in CASES:
            answers = []
            for node in (a, b, c):
                data = raw_request(host_of(node, "shared"), method, path, headers, body, chunked)
                answers.append(await raw_http(node.http_port, data))
            assert answers[0].startswith(b"HTTP/1.1 "), answers[0]
            assert answers[1] == answers[0], (method, path, answers)
            assert answers[2] == answers[0], (method, path, answers)
        # What the tunnel saw: the public client's address, protocol and host, never the secret, and the
        # client's own X-Forwarded-For replaced.
        assert len(seen) == 3 * len(CASES)
        for req in seen:
            names = [n.lower() for n, _ in req["headers"]]
            assert "x-tulvex-cluster-secret" not in names
            forwarded = {n.lower(): v for n, v in req["headers"] if n.lower().startswith("x-forwarded-")}
            assert forwarded == {"x-forwarded-for": "127.0.0.1", "x-forwarded-proto": "http",
                                 "x-forwarded-host": "shared.localhost"}, req["headers"]
        task.cancel()
        await client.close()

    run(go())
    assert b.metrics()["tulvex_requests_forwarded_total"] == len(CASES)
    assert c.metrics()["tulvex_requests_forwarded_total"] == len(CASES)
    assert a.metrics()["tulvex_requests_from_peers_total"] == 2 * len(CASES)
    assert a.metrics()["tulvex_requests_forwarded_total"] == 0


def test_keep_alive_public_client_through_another_node_uses_the_cache_and_pool(cluster):
    a, b, _ = cluster.nodes

    async def go():
        client, kind, _ = await register(a, "steady")
        assert kind == "TunnelCreated"
        task = asyncio.create_task(serve_echo(client))
        reader, writer = await asyncio.open_connection("127.0.0.1", b.http_port)
        for i in range(30):
            writer.write(f"GET /n/{i} HTTP/1.1\r\nHost: steady.localhost\r\n\r\n".encode())
            status, _, body = await read_response(reader)
            assert status == 200 and json.loads(body)["path"] == f"/n/{i}"
        writer.close()
        task.cancel()
        await client.close()

    run(go())
    m = b.metrics()
    assert m["tulvex_requests_forwarded_total"] == 30
    assert m["tulvex_forward_failures_total"] == 0
    # The owner is remembered for a while: far fewer lookups than requests.
    assert m["tulvex_cluster_lookups_total"] <= 3, m
    assert a.metrics()["tulvex_requests_from_peers_total"] == 30


def test_unknown_name_is_404_on_every_node(cluster):
    async def go():
        for node in cluster.nodes:
            status, _, body = await http_request(node.http_port, host_of(node, "nobody"))
            assert (status, body) == (404, b"No tunnel at nobody.localhost\n")
    run(go())


@pytest.mark.parametrize("round_", range(3))
def test_twenty_racing_registrations_of_one_name_one_wins(cluster, round_):
    name = f"race{round_}"

    async def go():
        clients = [await TunnelClient.connect(cluster.nodes[i % 3]) for i in range(20)]
        msg = compact({"CreateTunnel": {"tunnel_type": "Http", "local_port": 1, "subdomain": name,
                                        "auth_token": ""}})
        await asyncio.gather(*(c.ws.send(msg) for c in clients))
        answers = await asyncio.gather(*(c.recv() for c in clients))
        winners = [i for i, (kind, _) in enumerate(answers) if kind == "TunnelCreated"]
        assert len(winners) == 1, answers
        for i, (kind, payload) in enumerate(answers):
            if i != winners[0]:
                assert (kind, payload) == ("Error", f"Subdomain {name} is already in use")
        winner_node = cluster.nodes[winners[0] % 3]
        assert cluster.redis.owner(name) == winner_node.node
        for c in clients:
            await c.close()

    run(go())


def test_killed_node_gives_502_at_once_and_its_names_free_up_after_the_claim_runs_out(cluster, tmp_path):
    a, b, c = cluster.nodes

    async def go():
        client, kind, _ = await register(a, "doomed")
        assert kind == "TunnelCreated"
        task = asyncio.create_task(serve_echo(client))
        status, _, _ = await http_request(b.http_port, host_of(b, "doomed"))
        assert status == 200  # B now remembers A as the owner
        cluster.kill(a)
        killed_at = time.monotonic()
        task.cancel()
        for node in (b, c):  # B from its cache, C from Redis: the claim still names A
            started = time.monotonic()
            status, _, body = await http_request(node.http_port, host_of(node, "doomed"))
            assert (status, body) == (502, b"Tunnel unavailable\n")
            assert time.monotonic() - started < 3
        # The claim outlives the node until it runs out; then the name can be taken again.
        new, kind, payload = await register(c, "doomed")
        assert (kind, payload) == ("Error", "Subdomain doomed is already in use")
        await new.close()
        while True:
            new, kind, payload = await register(c, "doomed")
            if kind == "TunnelCreated":
                break
            await new.close()
            assert time.monotonic() - killed_at < 35, "the dead node's claim did not run out in time"
            await asyncio.sleep(1)
        assert 20 < time.monotonic() - killed_at < 35
        assert cluster.redis.owner("doomed") == c.node
        task = asyncio.create_task(serve_echo(new, tag="new"))
        status, _, body = await http_request(b.http_port, host_of(b, "doomed"))
        assert status == 200 and json.loads(body)["tag"] == "new"
        task.cancel()
        await new.close()

    run(go(), timeout=90)
    assert b.metrics()["tulvex_forward_failures_total"] >= 1


def test_tunnel_that_moved_to_another_node_is_found_again_at_once(cluster):
    a, b, c = cluster.nodes

    async def go():
        first, kind, _ = await register(a, "mover")
        assert kind == "TunnelCreated"
        task = asyncio.create_task(serve_echo(first, tag="on-a"))
        status, _, body = await http_request(b.http_port, host_of(b, "mover"))
        assert status == 200 and json.loads(body)["tag"] == "on-a"  # B remembers A now
        task.cancel()
        await first.close()
        end = time.monotonic() + 5
        while True:
            second, kind, _ = await register(c, "mover")
            if kind == "TunnelCreated":
                break
            await second.close()
            assert time.monotonic() < end
            await asyncio.sleep(0.05)
        task = asyncio.create_task(serve_echo(second, tag="on-c"))
        # B still remembers A; A says it holds no such tunnel, and B asks Redis again right away.
        status, _, body = await http_request(b.http_port, host_of(b, "mover"))
        assert status == 200 and json.loads(body)["tag"] == "on-c"
        task.cancel()
        await second.close()

    run(go())


def test_node_restarted_on_its_address_takes_its_leftover_names_over(cluster):
    a, b, _ = cluster.nodes

    async def go():
        client, kind, _ = await register(a, "phoenix")
        assert kind == "TunnelCreated"
        twin, kind, _ = await register(a, "twin")
        assert kind == "TunnelCreated"
        cluster.kill(a)
        await client.close()
        await twin.close()
        # Another node still sees the dead node's claim ...
        x, kind, payload = await register(b, "phoenix")
        assert (kind, payload) == ("Error", "Subdomain phoenix is already in use")
        await x.close()
        # ... but the node back on the same address knows it holds no such tunnel.
        again = cluster.start_node(internal=a.internal_port)
        y, kind, payload = await register(again, "phoenix")
        assert kind == "TunnelCreated", payload
        # Registrations racing on that node for a leftover name still give it out once. Redis holds
        # every client's commands for a moment, so that all five claims are on their way at once.
        clients = [await TunnelClient.connect(again) for _ in range(5)]
        msg = compact({"CreateTunnel": {"tunnel_type": "Http", "local_port": 1, "subdomain": "twin",
                                        "auth_token": ""}})
        cluster.redis.cli("CLIENT", "PAUSE", "700", "ALL")
        await asyncio.gather(*(c.ws.send(msg) for c in clients))
        answers = await asyncio.gather(*(c.recv() for c in clients))
        assert sorted(kind for kind, _ in answers) == ["Error"] * 4 + ["TunnelCreated"], answers
        for c in clients + [y]:
            await c.close()

    run(go())


def test_redis_restart_claims_live_tunnels_again(cluster):
    a, b, c = cluster.nodes
    redis = cluster.redis

    async def go():
        ca, kind, _ = await register(a, "keep-a")
        assert kind == "TunnelCreated"
        cb, kind, _ = await register(b, "keep-b")
        assert kind == "TunnelCreated"
        tasks = [asyncio.create_task(serve_echo(ca, tag="a")), asyncio.create_task(serve_echo(cb, tag="b"))]
        redis.kill()
        a.wait_line(r"cluster registry unreachable", source=a.errors)
        # Without the registry no name can be handed out.
        x, kind, payload = await register(c, "during-outage")
        assert (kind, payload) == ("Error", "The tunnel registry is unreachable; try again shortly")
        await x.close()
        redis.start()
        # At once on reconnecting, not only at the next renewal (every 10 s).
        end = time.monotonic() + 3
        while (redis.owner("keep-a"), redis.owner("keep-b")) != (a.node, b.node):
            assert time.monotonic() < end, "live tunnels were not claimed again"
            await asyncio.sleep(0.1)
        assert int(redis.cli("PTTL", "tulvex:sub:keep-a")) > 20000
        assert sorted(redis.cli("KEYS", "tulvex:sub:*").split()) == ["tulvex:sub:keep-a", "tulvex:sub:keep-b"]
        # No second claim: the names stay taken on every node.
        for node in (a, b, c):
            for name in ("keep-a", "keep-b"):
                x, kind, payload = await register(node, name)
                assert (kind, payload) == ("Error", f"Subdomain {name} is already in use")
                await x.close()
        for node in (a, b, c):
            for name, tag in (("keep-a", "a"), ("keep-b", "b")):
                status, _, body = await http_request(node.http_port, host_of(node, name))
                assert status == 200 and json.loads(body)["tag"] == tag
        for t in tasks:
            t.cancel()
        await ca.close()
        await cb.close()

    run(go())


def test_ended_tunnels_give_their_names_back(cluster):
    a, b, c = cluster.nodes

    async def go():
        client, kind, _ = await register(a, "brief")
        assert kind == "TunnelCreated"
        await client.close()
        end = time.monotonic() + 5
        while cluster.redis.owner("brief"):
            assert time.monotonic() < end
            await asyncio.sleep(0.05)
        again, kind, _ = await register(b, "brief")
        assert kind == "TunnelCreated"
        # A node that shuts down gives its names back before it exits.
        other, kind, _ = await register(c, "leaving")
        assert kind == "TunnelCreated"
        assert await asyncio.to_thread(c.stop) == 0  # the client answers the close meanwhile
        c.killed = True  # stopped here already
        assert cluster.redis.owner("leaving") == ""
        assert cluster.redis.owner("brief") == b.node
        await again.close()

    run(go())


def test_node_to_node_requests_need_the_secret(cluster):
    a, b, _ = cluster.nodes

    async def go():
        client, kind, _ = await register(a, "guarded")
        assert kind == "TunnelCreated"
        seen = []
        task = asyncio.create_task(serve_echo(client, seen))
        base = "GET /inside HTTP/1.1\r\nHost: guarded.localhost\r\nX-Forwarded-For: 203.0.113.9\r\n"
        for extra in ("", "X-Tulvex-Cluster-Secret: wrong\r\n", f"X-Tulvex-Cluster-Secret: {SECRET}x\r\n",
                      f"X-Tulvex-Cluster-Secret: {SECRET[:-1]}\r\n"):
            answer = await raw_http(a.internal_port, (base + extra + "\r\n").encode())
            assert answer.startswith(b"HTTP/1.1 403 "), answer
            assert answer.endswith(b"Cluster secret required\n")
        assert seen == []
        # With the secret the forwarding headers are believed; on the public port they never are.
        answer = await raw_http(a.internal_port,
                                (base + f"X-Tulvex-Cluster-Secret: {SECRET}\r\nX-Forwarded-Proto: https\r\n"
                                 "X-Forwarded-Host: guarded.example\r\nConnection: close\r\n\r\n").encode())
        assert answer.startswith(b"HTTP/1.1 200 "), answer
        got = {n.lower(): v for n, v in seen[-1]["headers"] if n.lower().startswith("x-")}
        assert got == {"x-forwarded-for": "203.0.113.9", "x-forwarded-proto": "https",
                       "x-forwarded-host": "guarded.example"}
        answer = await raw_http(a.http_port, (base + f"X-Tulvex-Cluster-Secret: {SECRET}\r\n"
                                              "Connection: close\r\n\r\n").encode())
        assert answer.startswith(b"HTTP/1.1 200 ")
        got = {n.lower(): v for n, v in seen[-1]["headers"] if n.lower().startswith("x-")}
        assert got == {"x-forwarded-for": "127.0.0.1", "x-forwarded-proto": "http",
                       "x-forwarded-host": "guarded.localhost"}
        # A node asked for a tunnel it does not hold says so (and forwards nothing).
        answer = await raw_http(b.internal_port, (f"GET / HTTP/1.1\r\nHost: guarded.localhost\r\n"
                                                  f"X-Tulvex-Cluster-Secret: {SECRET}\r\nConnection: close\r\n\r\n"
                                                  ).encode())
        assert answer.startswith(b"HTTP/1.1 404 ") and b"x-tulvex-cluster-miss: 1" in answer
        task.cancel()
        await client.close()

    run(go())
    assert a.metrics()["tulvex_peer_requests_refused_total"] == 4
    assert b.metrics()["tulvex_requests_forwarded_total"] == 0


def test_per_token_tunnel_limit_counts_across_nodes(make_cluster):
    cluster = make_cluster("--max-tunnels-per-token", "2")
    a, b, c = cluster.nodes

    async def go():
        first, kind, _ = await register(a, "t1", token="tok")
        assert kind == "TunnelCreated"
        second, kind, _ = await register(b, "t2", token="tok")
        assert kind == "TunnelCreated"
        third, kind, payload = await register(c, "t3", token="tok")
        assert (kind, payload) == ("Error", "Too many tunnels for this token")
        await third.close()
        other, kind, _ = await register(c, "t4", token="other")  # another token has its own count
        assert kind == "TunnelCreated"
        await first.close()
        end = time.monotonic() + 5
        while True:
            third, kind, payload = await register(c, "t3", token="tok")
            if kind == "TunnelCreated":
                break
            await third.close()
            assert time.monotonic() < end, payload
            await asyncio.sleep(0.1)
        # The token's text never reaches Redis.
        assert "tok" not in "".join(cluster.redis.cli("KEYS", "tulvex:token:*").split()).replace("tulvex:token:", "")
        for x in (second, third, other):
            await x.close()

    run(go())


@pytest.mark.parametrize("args,message", [
    (["--cluster", "redis://127.0.0.1:6379"], "go together"),
    (["--node-address", "127.0.0.1:9000"], "go together"),
    (["--cluster", "http://127.0.0.1:6379", "--node-address", "127.0.0.1:9000", "--cluster-secret-file", "/x"],
     "--cluster wants redis://HOST:PORT[/DB]"),
    (["--cluster", "redis://127.0.0.1:0", "--node-address", "127.0.0.1:9000", "--cluster-secret-file", "/x"],
     "--cluster wants"),
    (["--cluster", "redis://127.0.0.1:6379/x", "--node-address", "127.0.0.1:9000", "--cluster-secret-file", "/x"],
     "--cluster wants"),
    (["--cluster", "redis://127.0.0.1:6379", "--node-address", "127.0.0.1", "--cluster-secret-file", "/x"],
     "--node-address wants HOST:PORT"),
    (["--cluster", "redis://127.0.0.1:6379", "--node-address", "127.0.0.1:0", "--cluster-secret-file", "/x"],
     "--node-address wants a port from 1"),
    (["--cluster", "redis://127.0.0.1:6379", "--node-address", "0.0.0.0:9000", "--cluster-secret-file", "/x"],
     "--node-address wants an address the other nodes can reach, not '0.0.0.0'"),
    (["--cluster", "redis://127.0.0.1:6379", "--node-address", "[::]:9000", "--cluster-secret-file", "/x"],
     "--node-address wants an address the other nodes can reach, not '::'"),
    (["--cluster", "redis://127.0.0.1:6379", "--node-address", "127.0.0.1:9000", "--cluster-secret-file",
      "/nonexistent/secret"], "cannot read the cluster secret file"),
])
def test_bad_cluster_options_exit_2(args, message):
    p = subprocess.run([SERVER, "--domain", "localhost", "--tunnel-listen", "127.0.0.1:0", "--http-listen",
                        "127.0.0.1:0", *args], capture_output=True, text=True, timeout=10)
    assert p.returncode == 2, (p.returncode, p.stderr)
    assert message in p.stderr and len(p.stderr.strip().splitlines()) == 1, p.stderr


def test_empty_secret_file_is_refused(tmp_path):
    path = tmp_path / "empty"
    path.write_text("\n  \n")
    p = subprocess.run([SERVER, "--domain", "localhost", "--cluster", f"redis://127.0.0.1:{free_port()}",
                        "--node-address", "127.0.0.1:9000", "--cluster-secret-file", str(path)],
                       capture_output=True, text=True, timeout=10)
    assert p.returncode == 2 and "holds no secret" in p.stderr, p.stderr


def test_a_claim_naming_a_public_port_is_not_followed_round_and_round(cluster):
    _, b, _ = cluster.nodes
    cluster.redis.cli("SET", "tulvex:sub:loop", f"127.0.0.1:{b.http_port}", "PX", "30000")

    async def go():
        return await raw_http(b.http_port, b"GET / HTTP/1.1\r\nHost: loop.localhost\r\nConnection: close\r\n\r\n")

    answer = run(go())
    assert answer.startswith(b"HTTP/1.1 502 ") and answer.endswith(b"Tunnel unavailable\n"), answer
    assert b.metrics()["tulvex_requests_forwarded_total"] <= 1
    assert b.metrics()["tulvex_requests_from_peers_total"] == 0


def test_a_tunnel_cannot_answer_with_the_clusters_own_headers(cluster):
    a, b, _ = cluster.nodes

    async def go():
        client, kind, _ = await register(a, "mimic")
        assert kind == "TunnelCreated"

        async def answer_all():
            while True:
                req = await client.request(timeout=60)
                await client.answer(req["request_id"], 200, [("X-Tulvex-Cluster-Miss", "1"), ("X-Kept", "yes")], b"ok")
        task = asyncio.create_task(answer_all())
        answers = [await raw_http(node.http_port, b"GET / HTTP/1.1\r\nHost: mimic.localhost\r\nConnection: close\r\n\r\n")
                   for node in (a, b, b, b)]
        task.cancel()
        await client.ws.close()
        return answers

    for answer in run(go()):
        assert answer.startswith(b"HTTP/1.1 200 ") and answer.endswith(b"ok"), answer
        assert b"x-kept: yes" in answer.lower() and b"x-tulvex-cluster" not in answer.lower(), answer
    assert b.metrics()["tulvex_cluster_lookups_total"] == 1  # the answers did not wipe B's cache


def test_a_database_redis_does_not_have_is_refused_not_taken_as_0(redis, secret_file):
    node = Server("--cluster", f"redis://127.0.0.1:{redis.port}/16", "--node-address", f"127.0.0.1:{free_port()}",
                  "--cluster-secret-file", secret_file)
    try:
        node.wait_line(r"Redis refused database 16", source=node.errors)

        async def go():
            _, kind, payload = await register(node, "where")
            return kind, payload

        assert run(go()) == ("Error", "The tunnel registry is unreachable; try again shortly")
        assert redis.cli("KEYS", "*") == ""
    finally:
        node.stop()


def test_a_claim_that_went_unanswered_is_given_back(cluster):
    _, b, _ = cluster.nodes
    cluster.redis.proc.send_signal(signal.SIGSTOP)
    try:
        async def go():
            _, kind, payload = await register(b, "stalled")
            return kind, payload

        assert run(go()) == ("Error", "The tunnel registry is unreachable; try again shortly")
    finally:
        cluster.redis.proc.send_signal(signal.SIGCONT)
    # Redis runs the claim it had queued once it wakes; the node gives it back within one renewal round.
    end = time.monotonic() + 15
    while cluster.redis.owner("stalled") != "":
        assert time.monotonic() < end, cluster.redis.owner("stalled")
        time.sleep(0.1)


def test_tcp_tunnels_are_refused_in_a_cluster(make_cluster):
    low = free_port()
    cluster = make_cluster("--streams", "--tcp-ports", f"{low}-{low}", nodes=1)

    async def go():
        c = await TunnelClient.connect(cluster.nodes[0])
        kind, why = await c.create(raw=compact({"CreateTunnel": {
            "tunnel_type": "Tcp", "local_port": 22, "subdomain": "ssh", "auth_token": "", "streams": 1}}))
        assert (kind, why) == ("Error", "TCP tunnels are not served by a cluster of servers")
    run(go())


def test_a_streams_tunnel_answers_requests_that_another_node_forwards(make_cluster):
    # The tunnel speaks streams (tulvex-bridge against nodes run with --streams): a request that reaches
    # another node is passed on, and goes on as a stream with the public client's X-Forwarded-*.
    import http.server
    import threading
    from test_end_to_end import Bridge, create

    class Echo(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            seen = {n.lower(): v for n, v in self.headers.items() if n.lower().startswith("x-forwarded-")}
            out = compact({"path": self.path, "body": body.decode(), "forwarded": seen}).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

        def log_message(self, *args):
            pass

    service = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
    threading.Thread(target=service.serve_forever, daemon=True).start()
    a, b, _ = make_cluster("--streams").nodes
    bridge = Bridge()
    try:
        ok, info = create(bridge, a, service.server_address[1], "st")
        assert ok, info
        status, _, body = run(http_request(b.http_port, host_of(b, "st"), "POST", "/via/b",
                                           (("X-Forwarded-For", "6.6.6.6"),), b"over there"))
        assert status == 200, body
        assert json.loads(body) == {"path": "/via/b", "body": "over there", "forwarded": {
            "x-forwarded-for": "127.0.0.1", "x-forwarded-proto": "http", "x-forwarded-host": "st.localhost"}}
        assert a.metrics()["tulvex_streams_opened_total"] == 1
        assert b.metrics()["tulvex_requests_forwarded_total"] == 1
    finally:
        bridge.close()
        service.shutdown()
