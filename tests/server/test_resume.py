"""Resume secrets: a client takes its own name back at once from a stale connection, nobody else can;
a lost connection's name is kept for the secret's holder for the grace period, a clean end frees it."""
import asyncio
import socket
import struct
import time

import pytest

from peers import RawTunnel, TunnelClient, compact, created, http_request, run


async def _stale(server, name):
    """A tunnel whose client stopped (a sleeping laptop): registered, then never reads or answers again."""
    raw = await RawTunnel.connect(server)
    created_ = await raw.create(name)
    secret = created_["TunnelCreated"]["resume_secret"]
    assert isinstance(secret, str) and len(secret) >= 32
    return raw, secret


async def _ended(raw, timeout=10):
    while (frame := await raw.read_frame(timeout)) is not None:
        pass
    raw.close()
    return True


def _reset(transport):
    """Ends a connection with a reset, as a changed network or a broken link does."""
    sock = transport.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    transport.abort()


async def _relays(server, client, name, text):
    task = asyncio.create_task(http_request(server.http_port, server.host(name)))
    req = await client.request()
    await client.answer(req["request_id"], 200, body=text)
    assert (await task)[::2] == (200, text)


def test_the_secret_takes_a_stale_name_at_once_and_its_pending_requests_get_502(server):
    async def go():
        stale, secret = await _stale(server, "app")
        pending = asyncio.create_task(http_request(server.http_port, server.host("app")))
        op, payload = await stale.read_frame()  # the request reached the stale client, which never answers
        assert op == 1 and b"HttpRequest" in payload
        again = await TunnelClient.connect(server)
        started = time.monotonic()
        kind, config = await again.create("app", resume_secret=secret)
        assert kind == "TunnelCreated", config
        assert time.monotonic() - started < 1
        assert config["subdomain"] == "app" and config["resume_secret"] != secret
        assert (await pending)[::2] == (502, b"Tunnel closed\n")
        assert await _ended(stale)
        server.wait_line(r"tunnel closed app .*: replaced by a resumed connection$")
        await _relays(server, again, "app", b"back")
        await again.close()
    run(go())


@pytest.mark.parametrize("presented", [None, "", "0" * 64, "other"])
def test_without_the_right_secret_the_refusal_stands(server, presented):
    async def go():
        stale, secret = await _stale(server, "mine")
        other, other_secret = await _stale(server, "theirs")
        attempts = [presented, other_secret] if presented == "other" else [presented]
        for p in attempts:
            thief = await TunnelClient.connect(server)
            assert await thief.create("mine", resume_secret=p) == ("Error", "Subdomain mine is already in use")
            assert await thief.closed() == []
        # The stale tunnel still holds its name: a public request still reaches it.
        pending = asyncio.create_task(http_request(server.http_port, server.host("mine")))
        op, payload = await stale.read_frame()
        assert b"HttpRequest" in payload
        assert not any("replaced" in line for line in server.lines)
        stale.close()
        other.close()
        await pending
    run(go())


def test_a_lost_connection_keeps_its_name_for_the_grace_period_and_a_clean_end_frees_it(start):
    server = start("--resume-grace", "1.5")

    async def go():
        # Lost: the TCP connection is reset.
        lost, secret = await _stale(server, "lost")
        _reset(lost.writer.transport)
        await asyncio.sleep(0.1)  # the socket closes once the event loop runs
        server.wait_line(r"tunnel closed lost .*connection lost")
        thief = await TunnelClient.connect(server)
        assert await thief.create("lost") == ("Error", "Subdomain lost is already in use")
        # A random name never lands on a kept one either; the secret's holder gets it back.
        back = await TunnelClient.connect(server)
        assert (await back.create("lost", resume_secret=secret))[0] == "TunnelCreated"
        _reset(back.ws.transport)  # lost again, with the new secret
        await asyncio.sleep(0.1)
        server.lines.clear()
        server.wait_line(r"tunnel closed lost .*connection lost", timeout=5)
        await asyncio.sleep(1.7)  # past the grace period: anyone may take it
        anyone = await TunnelClient.connect(server)
        assert (await anyone.create("lost"))[0] == "TunnelCreated"
        await anyone.close()

        # Clean ends free the name at once: a close frame, CloseTunnel, an end of the client's side
        # without a close frame (its process ended: its secret is gone with it).
        for how, why in (("close frame", "client closed"), ("CloseTunnel", "client closed"),
                         ("end of stream", "client disconnected")):
            c = await created(server, "clean")
            if how == "CloseTunnel":
                await c.send(compact({"CloseTunnel": c.id}))
            if how == "end of stream":
                c.ws.transport.abort()
                await asyncio.sleep(0.1)
            else:
                await c.close()
            server.wait_line(r"tunnel closed clean .*: " + why + "$")
            server.lines.clear()
            other = await TunnelClient.connect(server)
            assert (await other.create("clean"))[0] == "TunnelCreated", how
            await other.close()
            server.wait_line(r"tunnel closed clean .*: client closed$")
            server.lines.clear()
    run(go())


def test_a_silent_client_is_pinged_twice_then_ended_and_its_name_kept(start):
    server = start("--ping-interval", "0.5")

    async def go():
        raw, secret = await _stale(server, "sleepy")
        started = time.monotonic()
        pings = []
        while (frame := await raw.read_frame(timeout=10)) is not None:
            pings.append((frame[0], round(time.monotonic() - started, 2)))
        waited = time.monotonic() - started
        assert [op for op, _ in pings] == [0x9, 0x9], pings
        assert 0.9 <= waited <= 2.5, waited
        server.wait_line(r"tunnel closed sleepy .*: client silent for 1 s$")
        raw.close()
        thief = await TunnelClient.connect(server)
        assert await thief.create("sleepy") == ("Error", "Subdomain sleepy is already in use")
        back = await TunnelClient.connect(server)
        assert (await back.create("sleepy", resume_secret=secret))[0] == "TunnelCreated"
        await back.close()
    run(go())


@pytest.mark.parametrize("held,token,taken", [
    ("live", "alice", True),
    ("live", "mallory", False),
    ("kept", "alice", True),
    ("kept", "mallory", False),
])
def test_a_secret_works_only_with_the_token_that_registered_the_name(start, tmp_path, held, token, taken):
    """Alice's stale tunnel (still connected, or lost and its name kept) and its secret: presented with
    Alice's token it takes the name, with another valid token it takes nothing and the name stays Alice's."""
    tokens = tmp_path / "tokens"
    tokens.write_text("alice\nmallory\n")
    server = start("--tokens-file", str(tokens), "--resume-grace", "30")

    async def go():
        alice = await TunnelClient.connect(server)
        kind, config = await alice.create("shop", token="alice")
        assert kind == "TunnelCreated", config
        if held == "kept":
            _reset(alice.ws.transport)
            await asyncio.sleep(0.1)
            server.wait_line(r"tunnel closed shop .*connection lost")
        other = await TunnelClient.connect(server)
        answer = await other.create("shop", token=token, resume_secret=config["resume_secret"])
        if taken:
            assert answer[0] == "TunnelCreated", answer
            await _relays(server, other, "shop", b"resumed")
            await other.close()
            return
        assert answer == ("Error", "Subdomain shop is already in use")
        assert not any("replaced" in line for line in server.lines)
        if held == "live":
            await _relays(server, alice, "shop", b"still alice")  # the stale tunnel still serves it
            await alice.close()
        else:
            # Still kept for Alice: her secret with her token takes it.
            back = await TunnelClient.connect(server)
            kind, _ = await back.create("shop", token="alice", resume_secret=config["resume_secret"])
            assert kind == "TunnelCreated"
            await back.close()
    run(go())
