"""A tunnel's life: frames that do not read, silence and pings, Heartbeat, CloseTunnel, SIGTERM drain."""
import asyncio
import json
import signal
import time

from peers import RawTunnel, TunnelClient, compact, created, http_request, new_uuid, run


def test_frames_that_do_not_read_are_dropped_and_counted(server):
    async def go():
        c = await created(server, "frames")
        raw = await RawTunnel.connect(server)
        await raw.create("raw")
        task = asyncio.create_task(http_request(server.http_port, server.host("frames")))
        req = await c.request()
        rid = req["request_id"]
        for text in ["not json", "{}", '"Heartbeat" "Heartbeat"', compact({"Error": "x"}),
                     compact({"HttpResponse": {"request_id": rid, "status": 200, "headers": [], "body": [256]}}),
                     compact({"HttpResponse": {"request_id": rid, "status": 200, "headers": []}}),
                     compact({"HttpResponse": {"request_id": new_uuid(), "status": 200, "headers": [], "body": []}}),
                     compact({"CreateTunnel": {"tunnel_type": "Http", "local_port": 1, "subdomain": "again",
                                               "auth_token": ""}}),
                     compact({"CloseTunnel": new_uuid()}), '"Heartbeat"']:
            await c.send(text)
        await c.send(b"\x01\x02binary")
        # An upper-case request_id without hyphens is the same id.
        await c.answer(rid.replace("-", "").upper(), 200, body=b"after the noise")
        assert (await task)[2] == b"after the noise"
        assert server.metrics()["tulvex_answers_dropped_total"] == 10  # all but the Heartbeat
        # Frames that the WebSocket layer refuses (text that is not UTF-8, a reserved opcode) end only
        # their own connection.
        await raw.send(0x1, b"\xff\xfe")
        assert await _ended(raw)
        server.wait_line(r"tunnel closed raw .*not valid utf8")
        raw = await RawTunnel.connect(server)
        await raw.create("raw2")
        await raw.send(0x3, b"reserved opcode")
        assert await _ended(raw)
        server.wait_line(r"tunnel closed raw2 ")
        task = asyncio.create_task(http_request(server.http_port, server.host("frames")))
        req = await c.request()
        await c.answer(req["request_id"], 200, body=b"fine")
        assert (await task)[2] == b"fine"
        await c.close()
    run(go())


async def _ended(raw, timeout=10):
    """Reads to the end of the connection, then closes our side as a client would."""
    while True:
        frame = await raw.read_frame(timeout)
        if frame is None:
            raw.close()
            await raw.writer.wait_closed()
            return True


def test_silent_tunnels_are_pinged_then_ended_and_any_frame_counts_as_heard(start):
    server = start("--ping-after", "0.5", "--silence-timeout", "1.5")

    async def go():
        silent = await RawTunnel.connect(server)
        await silent.create("silent")
        beating = await RawTunnel.connect(server)
        await beating.create("beating")
        ponging = await created(server, "ponging")  # the library answers pings by itself

        async def beat():
            for _ in range(12):
                await beating.send_text('"Heartbeat"')
                await asyncio.sleep(0.25)
        beats = asyncio.create_task(beat())
        started = time.monotonic()
        frames = []
        while (frame := await silent.read_frame(timeout=10)) is not None:
            frames.append(frame)
        waited = time.monotonic() - started
        assert frames and frames[0][0] == 0x9, frames  # pinged first
        assert 1.2 <= waited <= 4, waited
        server.wait_line(r"tunnel closed silent ")
        await beats
        # The others lived through three silence bounds and still relay.
        for name, client in (("ponging", ponging),):
            task = asyncio.create_task(http_request(server.http_port, server.host(name)))
            req = await client.request()
            await client.answer(req["request_id"], 200, body=b"alive")
            assert (await task)[2] == b"alive"
        assert not any("tunnel closed beating" in line for line in server.lines)
        await ponging.close()
    run(go())


def test_close_tunnel_ends_the_tunnel_and_its_pending_requests(server):
    async def go():
        c = await created(server, "bye")
        task = asyncio.create_task(http_request(server.http_port, server.host("bye")))
        await c.request()
        await c.send(compact({"CloseTunnel": c.id.upper()}))
        status, _, body = await task
        assert (status, body) == (502, b"Tunnel closed\n")
        assert await c.closed() == []
        server.wait_line(r"tunnel closed bye .*closed by the client")
        assert (await http_request(server.http_port, server.host("bye")))[0] == 404
        again = await TunnelClient.connect(server)
        assert (await again.create("bye"))[0] == "TunnelCreated"
        await again.close()
    run(go())


def test_sigterm_drains_tunnels_and_pending_requests_then_exits_0(start):
    server = start("--request-timeout", "20")

    async def go():
        a, b = await created(server, "a"), await created(server, "b")
        pending = asyncio.create_task(http_request(server.http_port, server.host("a")))
        await a.request()
        idle_reader, idle_writer = await asyncio.open_connection("127.0.0.1", server.http_port)
        started = time.monotonic()
        server.signal(signal.SIGTERM)
        assert (await pending)[::2] == (503, b"Server shutting down\n")
        assert await a.closed() == [("TunnelClosed", a.id)]
        assert await b.closed() == [("TunnelClosed", b.id)]
        assert await asyncio.wait_for(idle_reader.read(), 5) == b""
        idle_writer.close()
        return started
    started = run(go())
    assert server.proc.wait(timeout=6) == 0
    assert time.monotonic() - started < 5.5
    server.wait_line(r"stopped$")  # its reader may still be on the way


def test_sigterm_exits_within_the_drain_bound_when_a_client_ignores_it(start):
    server = start("--drain-timeout", "1")

    async def go():
        raw = await RawTunnel.connect(server)
        await raw.create("stubborn")
        started = time.monotonic()
        server.signal(signal.SIGTERM)
        op, payload = await raw.read_frame()
        assert (op, json.loads(payload)) == (0x1, {"TunnelClosed": json.loads(payload)["TunnelClosed"]})
        # Never answers the close frame, never closes.
        await asyncio.to_thread(server.proc.wait, 5)
        return time.monotonic() - started
    assert run(go()) < 3
    assert server.proc.returncode == 0
