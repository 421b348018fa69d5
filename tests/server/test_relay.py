"""Relaying: the request as the tunnel sees it, the answer as the public client sees it, matching by
request_id, keep-alive, limits and failures."""
import asyncio
import http.client
import urllib.request

import pytest

from peers import RawTunnel, TunnelClient, created, header, http_request, raw_http, read_response, run


def test_request_reaches_the_tunnel_whole_and_without_hop_by_hop_headers(server):
    async def go():
        c = await created(server, "shape")
        data = (b"POST /api/items?x=1&y=%20 HTTP/1.1\r\n"
                b"Host: SHAPE.LocalHost:" + str(server.http_port).encode() + b"\r\n"
                b"X-First: 1\r\nConnection: keep-alive, X-Secret\r\nX-Secret: drop me\r\nKeep-Alive: timeout=5\r\n"
                b"TE: trailers\r\nProxy-Authorization: Basic x\r\nX-Forwarded-For: 6.6.6.6\r\n"
                b"Transfer-Encoding: chunked\r\nX-Dup: a\r\nX-Dup: b\r\n\r\n"
                b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
        public = asyncio.create_task(raw_http(server.http_port, data, read_all=False))
        req = await c.request()
        assert req["method"] == "POST"
        assert req["path"] == "/api/items?x=1&y=%20"
        assert bytes(req["body"]) == b"hello world"
        assert req["headers"] == [
            ["Host", f"SHAPE.LocalHost:{server.http_port}"], ["X-First", "1"], ["X-Dup", "a"], ["X-Dup", "b"],
            ["x-forwarded-for", "127.0.0.1"], ["x-forwarded-proto", "http"],
            ["x-forwarded-host", f"SHAPE.LocalHost:{server.http_port}"]]
        await c.answer(req["request_id"], 201, [("content-type", "text/plain")], b"made")
        status, headers, body = await public
        assert (status, body) == (201, b"made")
        await c.close()
    run(go())


@pytest.mark.parametrize("target,path", [
    (b"/caf\xc3\xa9?q=\xe2\x82\xac", "/caf\u00e9?q=\u20ac"),  # well-formed UTF-8 is kept as it is
    (b"/a\xffb?x=\xe9", "/a%FFb?x=%E9"),  # stray bytes are percent-encoded, as browsers send them
    (b"/\xe2\x82", "/%E2%82"),  # a cut-off sequence too, byte by byte
], ids=["utf-8", "stray", "truncated"])
def test_bytes_outside_utf8_in_the_path_reach_the_tunnel_unchanged(server, target, path):
    async def go():
        c = await created(server, "bytes")
        data = (b"GET " + target + b" HTTP/1.1\r\nHost: bytes.localhost\r\nContent-Length: 0\r\n\r\n")
        public = asyncio.create_task(raw_http(server.http_port, data, read_all=False))
        req = await c.request()
        assert req["path"] == path
        await c.answer(req["request_id"], 200, [], b"")
        status, _, _ = await public
        assert status == 200
        await c.close()
    run(go())


def test_answer_headers_are_cleaned_and_the_length_set_from_the_body(server):
    async def go():
        c = await created(server, "answer")
        answers = {
            "/plain": (200, [("X-A", "1"), ("Set-Cookie", "a=1"), ("Set-Cookie", "b=2"), ("Content-Length", "999"),
                             ("Transfer-Encoding", "chunked"), ("Connection", "X-Hop"), ("X-Hop", "no"),
                             ("Keep-Alive", "timeout=1"), ("Upgrade", "h2c"), ("Bad Name", "x"),
                             ("X-Bad-Value", "a\r\nInjected: 1")], b"body bytes"),
            "/head": (200, [("Content-Length", "1234")], b""),
            "/empty": (204, [("X-E", "1")], b""),
            "/status": (99, [], b"ignored"),
        }
        async def one(path, method="GET"):
            task = asyncio.create_task(http_request(server.http_port, server.host("answer"), method, path))
            req = await c.request()
            status, headers, body = answers[req["path"]]
            await c.answer(req["request_id"], status, headers, body)
            return await task

        status, headers, body = await one("/plain")
        assert (status, body) == (200, b"body bytes")
        names = [n.lower() for n, _ in headers]
        assert header(headers, "x-a") == "1"
        assert header(headers, "set-cookie") == ["a=1", "b=2"]
        assert header(headers, "content-length") == "10"
        for gone in ("transfer-encoding", "x-hop", "keep-alive", "upgrade", "bad name", "x-bad-value", "injected"):
            assert gone not in names

        status, headers, body = await one("/head", "HEAD")
        assert (status, header(headers, "content-length"), body) == (200, "1234", b"")
        status, headers, body = await one("/empty")
        assert (status, header(headers, "x-e"), header(headers, "content-length")) == (204, "1", None)
        status, headers, body = await one("/status")
        assert status == 502 and b"status 99" in body
        await c.close()
    run(go())


def test_answers_are_matched_by_request_id_not_by_order(server):
    async def go():
        c = await created(server, "order")
        tasks = [asyncio.create_task(http_request(server.http_port, server.host("order"), path=f"/{i}"))
                 for i in range(8)]
        reqs = [await c.request() for _ in range(8)]
        assert len({r["request_id"] for r in reqs}) == 8
        for r in reversed(reqs):
            await c.answer(r["request_id"], 200, body=("answer to " + r["path"]).encode())
        for i, t in enumerate(tasks):
            assert (await t)[2] == f"answer to /{i}".encode()
        await c.close()
    run(go())


def test_keep_alive_and_pipelined_requests_on_one_connection(server):
    async def go():
        c = await created(server, "pipe")
        reader, writer = await asyncio.open_connection("127.0.0.1", server.http_port)
        host = server.host("pipe").encode()
        writer.write(b"GET /one HTTP/1.1\r\nHost: " + host + b"\r\n\r\nGET /two HTTP/1.1\r\nHost: " + host + b"\r\n\r\n")
        for path in ("/one", "/two"):
            req = await c.request()
            assert req["path"] == path
            await c.answer(req["request_id"], 200, body=path.encode())
            status, headers, body = await read_response(reader)
            assert (status, body) == (200, path.encode())
        writer.write(b"GET /three HTTP/1.1\r\nHost: " + host + b"\r\nConnection: close\r\n\r\n")
        req = await c.request()
        await c.answer(req["request_id"], 200, body=b"3")
        assert (await read_response(reader))[2] == b"3"
        assert await reader.read() == b""  # closed after Connection: close
        writer.close()
        await c.close()
    run(go())


def test_public_failures_are_plain_text(start):
    server = start("--request-timeout", "0.6", "--max-in-flight", "2", "--max-body", "1000",
                   "--max-header-bytes", "2048")

    async def go():
        status, headers, body = await http_request(server.http_port, "nobody.localhost:1")
        assert (status, body) == (404, b"No tunnel at nobody.localhost:1\n")
        assert header(headers, "content-type").startswith("text/plain")
        for host in ("localhost", "a.b.localhost", "example.com", "[::1]:80"):
            assert (await http_request(server.http_port, host))[0] == 404

        c = await created(server, "f")
        t1 = asyncio.create_task(http_request(server.http_port, server.host("f")))
        t2 = asyncio.create_task(http_request(server.http_port, server.host("f")))
        await c.request()
        await c.request()
        status, _, body = await http_request(server.http_port, server.host("f"))
        assert (status, body) == (503, b"Too many requests in flight for this tunnel\n")
        assert [(await t)[:3:2] for t in (t1, t2)] == [(504, b"No answer from the tunnel in time\n")] * 2

        big = await http_request(server.http_port, server.host("f"), "POST", body=b"x" * 1001)
        assert big[0] == 413
        chunked = (b"POST / HTTP/1.1\r\nHost: f.localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
                   b"200\r\n" + b"y" * 512 + b"\r\n" + b"200\r\n" + b"y" * 512 + b"\r\n0\r\n\r\n")
        assert (await raw_http(server.http_port, chunked)).startswith(b"HTTP/1.1 413")
        fits = asyncio.create_task(http_request(server.http_port, server.host("f"), "POST", body=b"x" * 1000))
        req = await c.request()
        assert len(req["body"]) == 1000
        await c.answer(req["request_id"], 200)
        assert (await fits)[0] == 200

        many = "".join(f"X-H{i}: {i}\r\n" for i in range(5000)).encode()
        assert (await raw_http(server.http_port, b"GET / HTTP/1.1\r\nHost: f.localhost\r\n" + many + b"\r\n")
                ).startswith(b"HTTP/1.1 431")
        assert (await raw_http(server.http_port, b"GARBAGE\r\n\r\n")).startswith(b"HTTP/1.1 400")
        assert (await raw_http(server.http_port, b"GET / HTTP/1.1\r\n\r\n")).startswith(b"HTTP/1.1 400")
        await c.close()
    run(go())
    m = server.metrics()
    assert m["tulvex_requests_timed_out_total"] == 2


def test_with_heads_above_64_kib_allowed_one_field_past_64_kib_gets_431(start):
    # Heads up to 300 kB are allowed; a single field of 64 KiB or more cannot be held as one field and is
    # refused with 431 (it used to get no answer at all), while a large head of smaller fields is relayed.
    server = start("--max-header-bytes", "300000")

    async def go():
        c = await created(server, "big")
        one = b"X-One: " + b"a" * 70000 + b"\r\n"
        answer = await raw_http(server.http_port, b"GET / HTTP/1.1\r\nHost: big.localhost\r\n" + one + b"\r\n",
                                read_all=False)
        assert answer[0] == 431, answer[:2]
        two = b"".join(b"X-Half-%d: " % i + b"b" * 60000 + b"\r\n" for i in range(2))
        relayed = asyncio.create_task(
            raw_http(server.http_port, b"GET / HTTP/1.1\r\nHost: big.localhost\r\n" + two + b"\r\n", read_all=False))
        req = await c.request()
        assert [len(v) for n, v in req["headers"] if n.lower().startswith("x-half-")] == [60000, 60000]
        await c.answer(req["request_id"], 200, body=b"ok")
        assert (await relayed)[::2] == (200, b"ok")
        await c.close()
    run(go())


@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
def test_an_uploader_that_sends_before_it_reads_gets_its_413(start, chunked):
    """Python's http.client sends the whole 3 MiB body before it reads anything: the 413 sent early must
    still reach it, not a reset."""
    server = start("--max-body", "1000000")
    body = b"x" * (3 << 20)
    for _ in range(3):
        conn = http.client.HTTPConnection("127.0.0.1", server.http_port, timeout=10)
        try:
            if chunked:
                # An iterable body of unknown length goes out chunked.
                conn.request("POST", "/upload", body=iter([body[i:i + 65536] for i in range(0, len(body), 65536)]),
                             headers={"Host": server.host("nobody-needed")})
            else:
                conn.request("POST", "/upload", body=body, headers={"Host": server.host("nobody-needed")})
            response = conn.getresponse()
            assert (response.status, response.read()) == (413, b"Request body too large\n")
        finally:
            conn.close()


@pytest.mark.parametrize("version,sub,continued,status", [
    ("HTTP/1.1", "cont", True, 200),      # a routed Host: 100, then the body reaches the tunnel
    ("HTTP/1.1", "nowhere", False, 404),  # no tunnel: 404 at once, the body is never invited
    ("HTTP/1.0", "cont", False, 200),     # HTTP/1.0 knows no 100: the body comes anyway
])
def test_expect_continue_gets_100_only_once_the_host_is_routed(server, version, sub, continued, status):
    async def go():
        c = await created(server, "cont")
        reader, writer = await asyncio.open_connection("127.0.0.1", server.http_port)
        writer.write(f"PUT /u {version}\r\nHost: {sub}.localhost\r\nExpect: 100-continue\r\n"
                     "Content-Length: 3\r\n\r\n".encode())
        if continued:
            assert await reader.readuntil(b"\r\n\r\n") == b"HTTP/1.1 100 Continue\r\n\r\n"
        elif status == 404:
            assert (await read_response(reader))[::2] == (404, b"No tunnel at nowhere.localhost\n")
        writer.write(b"abc")
        if status == 200:
            req = await c.request()
            assert bytes(req["body"]) == b"abc"
            assert "expect" not in [n.lower() for n, _ in req["headers"]]
            await c.answer(req["request_id"], 200, body=b"ok")
            head = await reader.readuntil(b"\r\n\r\n")
            assert head.split(b" ")[1] == b"200", head  # the answer itself: no 100 before it
            assert await reader.readexactly(2) == b"ok"
        writer.close()
        await c.close()
    run(go())


def test_metrics_and_health(server):
    async def go():
        c = await created(server, "m")
        task = asyncio.create_task(http_request(server.http_port, server.host("m")))
        req = await c.request()
        await c.answer(req["request_id"], 200, body=b"12345")
        await task
        m = server.metrics()
        assert (m["tulvex_tunnels_active"], m["tulvex_requests_total"], m["tulvex_body_bytes_out_total"]) == (1, 1, 5)
        await c.close()
    run(go())
    with urllib.request.urlopen(f"http://127.0.0.1:{server.ports['metrics http']}/healthz") as r:
        assert r.read() == b"ok\n"
    with urllib.request.urlopen(f"http://127.0.0.1:{server.ports['metrics http']}/metrics") as r:
        assert 'tulvex_responses_total{class="2xx"} 1' in r.read().decode()
