"""Registration: the command line, CreateTunnel answers, subdomain rules, tokens and SIGHUP."""
import asyncio
import datetime
import os
import signal
import subprocess

import pytest

from peers import SERVER, UUID_RE, RawTunnel, TunnelClient, compact, created, http_request, run


@pytest.mark.parametrize("args,message", [
    ([], "--domain is required"),
    (["--domain", "x", "--http-listen", "nowhere"], "--http-listen wants HOST:PORT"),
    (["--domain", "x", "--http-listen", "127.0.0.1:70000"], "port from 0 to 65535"),
    (["--domain", "x", "--max-body", "-1"], "--max-body wants a whole number"),
    (["--domain", "x", "--request-timeout", "0"], "--request-timeout wants a number of seconds"),
    (["--domain", "x", "--tls-cert", "a.pem"], "--tls-cert and --tls-key go together"),
    (["--domain", "x", "--bogus"], "unknown option '--bogus'"),
    (["--domain", "x", "--tokens-file", "/nonexistent/tokens"], "cannot read the tokens file"),
    (["--domain", "bad domain!"], "--domain wants a domain name"),
    (["--domain", "x", "--max-buffered", "0"], "--max-buffered wants a whole number of at least 1"),
])
def test_bad_command_lines_exit_2_with_one_line(args, message):
    r = subprocess.run([SERVER, *args], capture_output=True, text=True, timeout=10)
    assert r.returncode == 2
    assert message in r.stderr
    assert r.stderr.count("\n") == 1, r.stderr


def test_help_lists_every_option():
    r = subprocess.run([SERVER, "--help"], capture_output=True, text=True, timeout=10)
    assert r.returncode == 0
    for option in ("--domain", "--tunnel-listen", "--http-listen", "--tls-cert", "--tls-key", "--https-listen",
                   "--tokens-file", "--max-body", "--request-timeout", "--max-tunnels-per-token", "--max-in-flight",
                   "--metrics-listen", "--quiet", "--max-buffered-per-tunnel", "--max-buffered", "--public-http-port",
                   "--public-https-port", "--tcp-ports", "--tcp-listen-host", "--public-tcp-host",
                   "--max-tcp-connections", "--max-tcp-ports-per-token"):
        assert option in r.stdout


CREATED, ERROR = "TunnelCreated", "Error"


@pytest.mark.parametrize("subdomain,kind,expect", [
    ("my-app", CREATED, "my-app"),
    ("My-App", CREATED, "my-app"),
    ("a" * 63, CREATED, "a" * 63),
    ("0", CREATED, "0"),
    ("", CREATED, None),
    (None, CREATED, None),
    ("a" * 64, ERROR, "Invalid subdomain: it is longer than 63 characters"),
    ("-app", ERROR, "Invalid subdomain: it must not start or end with '-'"),
    ("app-", ERROR, "Invalid subdomain: it must not start or end with '-'"),
    ("my_app", ERROR, "Invalid subdomain: only letters, digits and '-' are allowed"),
    ("a.b", ERROR, "Invalid subdomain: only letters, digits and '-' are allowed"),
    ("caf\u00e9", ERROR, "Invalid subdomain: only letters, digits and '-' are allowed"),
])
def test_subdomain_rules(server, subdomain, kind, expect):
    async def go():
        c = await TunnelClient.connect(server)
        before = datetime.datetime.now(datetime.timezone.utc)
        name, payload = await c.create(subdomain=subdomain, tunnel_type="Https", port=4321, token="tok")
        assert name == kind, payload
        if kind == ERROR:
            assert payload == expect
            assert await c.closed() == []
            return
        assert UUID_RE.match(payload["id"])
        if expect is None:
            assert payload["subdomain"].startswith("tunnel-") and len(payload["subdomain"]) == 13
            assert all(ch in "0123456789abcdefghijklmnopqrstuvwxyz" for ch in payload["subdomain"][7:])
        else:
            assert payload["subdomain"] == expect
        assert (payload["tunnel_type"], payload["local_port"], payload["auth_token"]) == ("Https", 4321, "tok")
        # An https tunnel on a server without public HTTPS is told its plain HTTP address.
        assert payload["public_url"] == f"http://{payload['subdomain']}.localhost:{server.http_port}"
        stamp = datetime.datetime.fromisoformat(payload["created_at"].replace("Z", "+00:00"))
        assert stamp.utcoffset() == datetime.timedelta(0)
        assert before - datetime.timedelta(seconds=1) <= stamp <= datetime.datetime.now(datetime.timezone.utc)
        await c.close()
    run(go())


@pytest.mark.parametrize("first,error", [
    (compact({"CreateTunnel": {"tunnel_type": "Tcp", "local_port": 22, "subdomain": "t", "auth_token": ""}}),
     "TCP tunnels are not supported by this server"),
    ('"Heartbeat"', "The first message must be CreateTunnel"),
    ('{"CreateTunnel":{"tunnel_type":"http","local_port":1,"subdomain":"a","auth_token":""}}',
     "The first message must be CreateTunnel"),
    ("not json", "The first message must be CreateTunnel"),
    (b"\x00binary", "The first message must be CreateTunnel"),
])
def test_refused_first_messages_get_an_error_and_the_connection_ends(server, first, error):
    async def go():
        c = await TunnelClient.connect(server)
        await c.send(first)
        assert await c.closed() == [("Error", error)]
    run(go())


def test_random_subdomains_differ_and_ids_are_fresh(server):
    async def go():
        clients = [await TunnelClient.connect(server) for _ in range(20)]
        answers = [(await c.create(subdomain=""))[1] for c in clients]
        assert len({a["subdomain"] for a in answers}) == 20
        assert len({a["id"] for a in answers}) == 20
        for c in clients:
            await c.close()
    run(go())


def test_a_held_subdomain_is_refused_until_its_tunnel_ends(server):
    async def go():
        first = await created(server, "taken")
        second = await TunnelClient.connect(server)
        assert await second.create("TAKEN") == ("Error", "Subdomain taken is already in use")
        assert await second.closed() == []
        await first.close()
        server.wait_line(r"tunnel closed taken ")
        third = await TunnelClient.connect(server)
        assert (await third.create("taken"))[0] == "TunnelCreated"
        await third.close()
    run(go())


def test_tokens_are_checked_reread_on_sighup_and_never_logged(start, tmp_path):
    tokens = tmp_path / "tokens"
    tokens.write_text("# one per line\n\n  alpha-secret-1  \nbeta-secret-2\n")
    server = start("--tokens-file", str(tokens))

    async def go():
        bad = await TunnelClient.connect(server)
        assert await bad.create("x", token="gamma-secret-3") == ("Error", "Invalid auth token")
        assert await bad.closed() == []
        empty = await TunnelClient.connect(server)
        assert await empty.create("x", token="") == ("Error", "Invalid auth token")
        alpha = await TunnelClient.connect(server)
        assert (await alpha.create("alpha", token="alpha-secret-1"))[0] == "TunnelCreated"

        tokens.write_text("gamma-secret-3\n")
        server.signal(signal.SIGHUP)
        server.wait_line(r"tokens re-read: 1 tokens")
        gamma = await TunnelClient.connect(server)
        assert (await gamma.create("gamma", token="gamma-secret-3"))[0] == "TunnelCreated"
        beta = await TunnelClient.connect(server)
        assert await beta.create("beta", token="beta-secret-2") == ("Error", "Invalid auth token")

        # The tunnel opened under the removed token stays and relays.
        public = asyncio.create_task(http_request(server.http_port, server.host("alpha")))
        req = await alpha.request()
        await alpha.answer(req["request_id"], 200, body=b"still here")
        assert (await public)[2] == b"still here"

        # An unreadable file keeps the tokens in force.
        os.chmod(tokens, 0)
        tokens.rename(tmp_path / "gone")
        server.signal(signal.SIGHUP)
        server.wait_line(r"tokens not re-read", source=server.errors)
        again = await TunnelClient.connect(server)
        assert (await again.create("again", token="gamma-secret-3"))[0] == "TunnelCreated"
        for c in (alpha, gamma, again):
            await c.close()
    run(go())
    server.stop()
    everything = "\n".join(server.lines + server.errors)
    for secret in ("alpha-secret-1", "beta-secret-2", "gamma-secret-3"):
        assert secret not in everything


def test_tunnels_per_token_are_bounded(start):
    server = start("--max-tunnels-per-token", "2")

    async def go():
        a, b = await created(server, "a"), await created(server, "b")
        c = await TunnelClient.connect(server)
        assert await c.create("c") == ("Error", "Too many tunnels for this token")
        other = await TunnelClient.connect(server)
        assert (await other.create("d", token="other"))[0] == "TunnelCreated"
        await a.close()
        server.wait_line(r"tunnel closed a ")
        e = await TunnelClient.connect(server)
        assert (await e.create("e"))[0] == "TunnelCreated"
        for t in (b, other, e):
            await t.close()
    run(go())


def test_registration_must_come_in_time(start):
    server = start("--register-timeout", "0.5")

    async def go():
        silent_tcp = await RawTunnel.connect(server, handshake=False)
        silent_ws = await RawTunnel.connect(server)
        assert await silent_tcp.read_frame(timeout=5) is None
        assert await silent_ws.read_frame(timeout=5) is None
        # A registered tunnel is not cut by the registration bound.
        ok = await created(server, "ok")
        await asyncio.sleep(1.0)
        public = asyncio.create_task(http_request(server.http_port, server.host("ok")))
        req = await ok.request()
        await ok.answer(req["request_id"], 204)
        assert (await public)[0] == 204
        await ok.close()
    run(go())
