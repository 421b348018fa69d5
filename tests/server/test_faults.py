"""Hostile and broken peers on both sides: nothing crashes, every public client gets an answer."""
import asyncio
import contextlib
import socket
import struct
import time

import pytest
import websockets

from peers import SANITIZED, RawTunnel, TunnelClient, compact, created, http_request, raw_http, run


def test_a_client_that_drops_mid_request_gives_502(server):
    async def go():
        c = await created(server, "drop")
        tasks = [asyncio.create_task(http_request(server.http_port, server.host("drop"))) for _ in range(3)]
        for _ in range(3):
            await c.request()
        c.ws.transport.abort()  # no close frame
        for t in tasks:
            assert (await t)[::2] == (502, b"Tunnel closed\n")
        server.wait_line(r"tunnel closed drop ")
    run(go())


def test_never_answers_gives_504_and_a_late_answer_is_dropped(start):
    server = start("--request-timeout", "0.5")

    async def go():
        c = await created(server, "late")
        task = asyncio.create_task(http_request(server.http_port, server.host("late")))
        req = await c.request()
        started = time.monotonic()
        assert (await task)[0] == 504
        assert time.monotonic() - started < 2.5
        await c.answer(req["request_id"], 200, body=b"too late")
        next_task = asyncio.create_task(http_request(server.http_port, server.host("late")))
        nreq = await c.request()
        await c.answer(nreq["request_id"], 200, body=b"on time")
        assert (await next_task)[2] == b"on time"
        assert server.metrics()["tulvex_answers_dropped_total"] == 1
        await c.close()
    run(go())


def test_answering_twice_delivers_the_first_only(server):
    async def go():
        c = await created(server, "twice")
        task = asyncio.create_task(http_request(server.http_port, server.host("twice")))
        req = await c.request()
        await c.answer(req["request_id"], 200, body=b"first")
        await c.answer(req["request_id"], 500, body=b"second")
        assert (await task)[::2] == (200, b"first")
        task = asyncio.create_task(http_request(server.http_port, server.host("twice")))
        req = await c.request()
        await c.answer(req["request_id"], 200, body=b"next")
        assert (await task)[2] == b"next"
        await c.close()
    run(go())


def test_an_answer_with_5000_headers_is_bounded(server):
    async def go():
        c = await created(server, "heads")
        task = asyncio.create_task(http_request(server.http_port, server.host("heads")))
        req = await c.request()
        await c.answer(req["request_id"], 200, [(f"x-h{i}", "v" * 20) for i in range(5000)], b"many")
        status, headers, body = await task
        assert (status, body) == (200, b"many")
        assert 900 <= len(headers) <= 1002
        await c.close()
    run(go())


def test_a_trickling_public_client_is_cut_while_others_are_served(start):
    server = start("--head-timeout", "1")

    async def go():
        c = await created(server, "trickle")
        reader, writer = await asyncio.open_connection("127.0.0.1", server.http_port)
        started = time.monotonic()

        async def trickle():
            try:
                for ch in b"GET / HTTP/1.1\r\nHost: trickle.localhost\r\nX-Slow: " + b"a" * 100:
                    writer.write(bytes([ch]))
                    await writer.drain()
                    await asyncio.sleep(0.1)
            except ConnectionError:
                pass
        t = asyncio.create_task(trickle())
        task = asyncio.create_task(http_request(server.http_port, server.host("trickle")))
        req = await c.request()
        await c.answer(req["request_id"], 200, body=b"served")
        assert (await task)[2] == b"served"
        assert await asyncio.wait_for(reader.read(), 5) == b""
        assert time.monotonic() - started < 3
        t.cancel()
        writer.close()
        # An idle keep-alive connection is closed after the same bound.
        r2, w2 = await asyncio.open_connection("127.0.0.1", server.http_port)
        assert await asyncio.wait_for(r2.read(), 5) == b""
        w2.close()
        await c.close()
    run(go())


def test_a_message_over_the_size_limit_ends_the_tunnel(start):
    server = start("--max-body", "1000")  # messages up to 4 x 1000 + 1 MiB

    async def go():
        c = await created(server, "huge")
        task = asyncio.create_task(http_request(server.http_port, server.host("huge")))
        req = await c.request()
        await c.answer(req["request_id"], 200, body=bytes(400_000))  # 800 KB of JSON: fits, body too big
        assert (await task)[::2] == (502, b"The tunnel's answer is larger than the body limit\n")
        task = asyncio.create_task(http_request(server.http_port, server.host("huge")))
        req = await c.request()
        try:  # the server may close (1009) before the whole message is sent
            await c.send(compact({"HttpResponse": {"request_id": req["request_id"], "status": 200, "headers": [],
                                                   "body": [1] * 600_000}}))
        except websockets.ConnectionClosed:
            pass
        assert (await task)[::2] == (502, b"Tunnel closed\n")
        await c.closed()
        server.wait_line(r"tunnel closed huge .*size limit")
    run(go())


def test_50_tunnels_with_20_requests_each_at_once(server):
    async def go():
        clients = await asyncio.gather(*[created(server, f"t{i}") for i in range(50)])

        async def serve(c):
            for _ in range(20):
                req = await c.request(timeout=30)
                await c.answer(req["request_id"], 200, body=f"{c.subdomain} {req['path']}".encode())
        servers = [asyncio.create_task(serve(c)) for c in clients]
        sem = asyncio.Semaphore(400)

        async def one(i, j):
            async with sem:
                return await http_request(server.http_port, server.host(f"t{i}"), path=f"/{j}", timeout=30)
        results = await asyncio.gather(*[one(i, j) for i in range(50) for j in range(20)])
        for (status, _, body), (i, j) in zip(results, [(i, j) for i in range(50) for j in range(20)]):
            assert (status, body) == (200, f"t{i} /{j}".encode())
        await asyncio.gather(*servers)
        for c in clients:
            await c.close()
    run(go(), timeout=120)


def test_request_framing_that_could_be_read_two_ways_is_refused(server):
    """A Transfer-Encoding other than exactly "chunked" on HTTP/1.1 is refused before the body is read, so
    a body can never be taken as a second request (for another tunnel)."""
    async def go():
        c = await created(server, "frame")
        victim = await created(server, "victim")
        smuggled = (b"GET /smuggled HTTP/1.1\r\nHost: " + server.host("victim").encode() + b"\r\n\r\n")
        cases = [
            (b"Transfer-Encoding: chunked, identity", 400),
            (b"Transfer-Encoding: xchunked", 400),
            (b"Transfer-Encoding: chunked, gzip", 400),
            (b"Transfer-Encoding: gzip, chunked", 501),
            (b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", 400),
        ]
        for te, status in cases:
            data = (b"POST /form HTTP/1.1\r\nHost: " + server.host("frame").encode() + b"\r\n" + te + b"\r\n\r\n"
                    + smuggled)
            answer = await raw_http(server.http_port, data)
            assert answer.startswith(b"HTTP/1.1 %d " % status), (te, answer[:80])
            assert answer.count(b"HTTP/1.1 ") == 1, (te, answer)  # nothing after the refusal
        data = (b"POST /form HTTP/1.0\r\nHost: " + server.host("frame").encode() + b"\r\nTransfer-Encoding: chunked"
                b"\r\n\r\n0\r\n\r\n")
        assert (await raw_http(server.http_port, data)).startswith(b"HTTP/1.1 400 ")
        # Neither tunnel was asked anything.
        for t in (c, victim):
            with contextlib.suppress(asyncio.TimeoutError):
                await asyncio.wait_for(t.request(), 0.3)
                raise AssertionError("a refused request reached a tunnel")
        await c.close()
        await victim.close()
    run(go())


def test_before_registering_a_client_may_send_only_a_small_message(server):
    async def go():
        t = await RawTunnel.connect(server)
        await t.send_text(" " * 200_000)  # far over what a registration needs
        frame = await t.read_frame()
        assert frame is None or (frame[0] == 0x8 and struct.unpack("!H", frame[1][:2])[0] == 1009), frame
        t.close()
        # The server is unharmed: a normal registration still works.
        c = await created(server, "after")
        await c.close()
    run(go())


def test_a_client_that_stops_reading_gets_busy_answers_not_an_endless_queue(start):
    server = start("--max-body", "100000", "--request-timeout", "3")  # messages of up to ~1.4 MB wait

    async def go():
        t = await RawTunnel.connect(server)
        await t.create("stuck")  # then never reads again
        body = bytes(range(256)) * 350  # 89,600 bytes: about 320 KB of JSON per request
        tasks = [asyncio.create_task(http_request(server.http_port, server.host("stuck"), "POST", "/", body=body))
                 for _ in range(60)]
        statuses = [r[0] for r in await asyncio.gather(*tasks)]
        assert 503 in statuses, statuses
        assert set(statuses) <= {503, 504}, statuses
        t.close()
    run(go())


def test_request_hygiene(server):
    async def go():
        c = await created(server, "hyg")
        host = server.host("hyg").encode()

        def request(first_line, *headers, body=b""):
            return b"\r\n".join([first_line, b"Host: " + host, *headers, b"", body])

        # Refused before any tunnel is asked.
        for data, status in [
            (request(b"CONNECT hyg.localhost:443 HTTP/1.1"), 405),
            (request(b"GET / HTTP/1.1", b"Expect: bogus"), 417),
            (request(b"GET http://other.localhost/x HTTP/1.1"), 400),
            (request(b"GET ftp://hyg.localhost/x HTTP/1.1"), 400),
        ]:
            answer = await raw_http(server.http_port, data, read_all=False)
            assert answer[0] == status, (data, answer)
        for bad_host in (b"hyg.localhost:abc", b"hyg.localhost:65536", b"hyg.localhost:99999"):
            assert (await raw_http(server.http_port, b"GET / HTTP/1.1\r\nHost: " + bad_host + b"\r\n\r\n",
                                   read_all=False))[0] == 404, bad_host
        with contextlib.suppress(asyncio.TimeoutError):
            await asyncio.wait_for(c.request(), 0.3)
            raise AssertionError("a refused request reached the tunnel")

        # An absolute-form target for this host reaches the tunnel as a path; a repeated length as one.
        task = asyncio.create_task(raw_http(server.http_port, request(
            b"POST http://" + host + b"/form?a=1 HTTP/1.1", b"Content-Length: 5, 5", body=b"hello"), read_all=False))
        req = await c.request()
        assert req["path"] == "/form?a=1"
        assert [v for n, v in req["headers"] if n.lower() == "content-length"] == ["5"]
        assert bytes(req["body"]) == b"hello"
        await c.answer(req["request_id"], 200, body=b"ok")
        assert (await task)[::2] == (200, b"ok")
        await c.close()
    run(go())


@pytest.mark.skipif(SANITIZED, reason="the sanitizers reserve more address space than the limit")
def test_memory_refused_ends_only_the_tunnel_that_needed_it(start):
    """Under a 512 MiB address-space limit: eight clients announce frames of 250 MiB and send 1 KB of each,
    which costs the server nothing; then one sends 300 MiB for real, which the server cannot hold. That
    tunnel ends, with the reason logged; the process and the other tunnels go on."""
    # The announcers stay silent mid-frame: a ping interval far beyond the test keeps the silence bound
    # (not what is tested here) from ending them, or the big tunnel while a busy machine reads its 300 MiB.
    server = start("--max-body", str(256 << 20), "--ping-interval", "300", address_space=512 << 20)

    def frame_head(length):
        return bytes([0x81, 0x80 | 127]) + struct.pack("!Q", length) + b"\0\0\0\0"  # zero mask: bytes as sent

    async def go():
        announcers = []
        for i in range(8):
            r = await RawTunnel.connect(server)
            assert "TunnelCreated" in await r.create(f"announce{i}")
            r.writer.write(frame_head(250 << 20) + b"x" * 1024)
            await r.writer.drain()
            announcers.append(r)
        big = await RawTunnel.connect(server)
        assert "TunnelCreated" in await big.create("big")
        big.writer.write(frame_head(300 << 20) + b"x" * (300 << 20))
        # Generous: a busy machine takes its time to move 300 MiB through loopback.
        with contextlib.suppress(ConnectionError):
            await asyncio.wait_for(big.writer.drain(), 120)
        server.wait_line(r"tunnel closed big \S+: out of memory", timeout=120)

        c = await created(server, "after")
        task = asyncio.create_task(http_request(server.http_port, server.host("after")))
        req = await c.request()
        await c.answer(req["request_id"], 200, body=b"served")
        assert (await task)[::2] == (200, b"served")
        assert server.metrics()["tulvex_tunnels_active"] == 9  # the announcers and "after"
        for r in announcers:
            r.close()
        await c.close()
    run(go(), timeout=400)  # room for the waits above


def test_public_clients_that_never_read_hold_no_more_than_the_answer_bounds(start):
    """50 public clients ask two tunnels for 6 MiB answers (more than the kernel's socket buffers take)
    and never read them. The server holds at most 16 MiB of one tunnel's answers and 24 MiB of all of
    them, then stops reading those tunnels (their sends wait); its memory stays near that, and a third
    tunnel, which holds nothing, is still served."""
    server = start("--max-buffered-per-tunnel", str(16 << 20), "--max-buffered", str(24 << 20),
                   "--request-timeout", "120")
    body = "[" + ",".join(["0"] * (6 << 20)) + "]"

    def vm(field):
        with open(f"/proc/{server.proc.pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(field + ":")) // 1024

    async def go():
        hogs = [await created(server, "hog1"), await created(server, "hog2")]
        socks = []
        for i in range(50):
            s = socket.create_connection(("127.0.0.1", server.http_port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(f"GET /{i} HTTP/1.1\r\nHost: {server.host(f'hog{i % 2 + 1}')}\r\n\r\n".encode())
            socks.append(s)

        async def answer_all(c):
            for _ in range(25):
                req = await c.request()
                await c.send('{"HttpResponse":{"request_id":"%s","status":200,"headers":[],"body":%s}}'
                             % (req["request_id"], body))
        senders = [asyncio.create_task(answer_all(c)) for c in hogs]
        while server.metrics()["tulvex_tunnel_pauses_total"] < 2:
            await asyncio.sleep(0.2)
        await asyncio.sleep(2)  # what the clients sent meanwhile would show now
        m = server.metrics()
        assert not any(s.done() for s in senders), "the server read every answer"
        assert m["tulvex_answer_bytes_held"] <= (24 << 20) + (6 << 20), m  # one answer past the bound
        if not SANITIZED:
            assert vm("VmHWM") < 90, vm("VmHWM")  # 50 answers held would be over 300 MiB

        other = await created(server, "other")
        task = asyncio.create_task(http_request(server.http_port, server.host("other")))
        req = await other.request()
        await other.answer(req["request_id"], 200, body=b"served")
        assert (await task)[::2] == (200, b"served")

        for s in socks:
            s.close()
        for t in senders:
            t.cancel()
        await asyncio.gather(*senders, return_exceptions=True)
        for c in hogs + [other]:
            await c.close()
    run(go(), timeout=120)


def test_a_descriptor_flood_on_the_tunnel_port_leaves_public_requests_served(start):
    """With 256 descriptors for the whole process, 400 bare connections to the tunnel port, held open for
    the whole test, take at most their part of them: public requests to a live tunnel are still answered,
    and the bound is logged once."""
    server = start("--register-timeout", "100", open_files=256)  # the flood holds on for the whole test

    async def go():
        live = await created(server, "live")
        flood = []
        for _ in range(400):
            with contextlib.suppress(OSError):
                flood.append(await asyncio.open_connection("127.0.0.1", server.tunnel_port))
        server.wait_line(r"tunnel connections at their bound .*closed at accept$")

        for i in range(6):
            task = asyncio.create_task(http_request(server.http_port, server.host("live"), path=f"/{i}", timeout=20))
            req = await live.request(timeout=30)
            await live.answer(req["request_id"], 200, body=req["path"].encode())
            assert (await task)[::2] == (200, f"/{i}".encode())
        assert sum("connections at their bound" in line for line in server.lines) == 1
        for _, w in flood:
            w.close()
        await live.close()
    run(go(), timeout=120)


def test_large_read_buffers_are_kept_for_the_next_message_within_their_allowance(start):
    """A tunnel whose answer grew its read buffer past 256 KiB keeps that buffer for its next message (no
    fresh block for every large answer), while all buffers kept so stay within 16 MiB; a tunnel that ends
    gives its buffer back."""
    server = start("--no-streams")
    body = bytes(range(256)) * 4096  # 1 MiB: 3.6 MB of JSON

    async def go():
        tunnels = [await created(server, f"big{i}") for i in range(6)]
        kept = []
        for i, c in enumerate(tunnels):
            for _ in range(2):  # the second answer reads into the kept buffer
                task = asyncio.create_task(http_request(server.http_port, server.host(f"big{i}")))
                req = await c.request()
                await c.answer(req["request_id"], 200, body=body)
                status, _, got = await task
                assert status == 200 and got == body
            kept.append(server.metrics()["tulvex_read_buffer_bytes_kept"])
        assert kept[0] >= 3_600_000, kept  # the first tunnel's buffer stayed
        assert all(k <= 16 << 20 for k in kept), kept
        assert kept == sorted(kept) and kept[-1] == kept[-2], kept  # the allowance is full: no more kept
        for c in tunnels:
            await c.close()
        deadline = time.monotonic() + 10
        while server.metrics()["tulvex_read_buffer_bytes_kept"] != 0:
            assert time.monotonic() < deadline, server.metrics()["tulvex_read_buffer_bytes_kept"]
            await asyncio.sleep(0.05)

    run(go(), timeout=120)
