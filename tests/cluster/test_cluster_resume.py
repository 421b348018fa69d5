"""Resume secrets across nodes: the claim in Redis records a hash of the secret bound to its token (never
either of them), so a client that comes back through another node takes its name from its stale tunnel,
or from the name kept after its connection was lost; nobody else can, not even with the secret and
another token."""
import asyncio
import re
import socket
import struct

from peers import RawTunnel, TunnelClient, http_request, run


async def stale(node, name):
    raw = await RawTunnel.connect(node)
    created = (await raw.create(name))["TunnelCreated"]
    return raw, created["resume_secret"]


async def answer_one(client, node, name, text):
    task = asyncio.create_task(http_request(node.http_port, f"{name}.{node.domain}"))
    req = await client.request(timeout=15)
    await client.answer(req["request_id"], 200, body=text)
    return (await task)[::2]


def test_a_resumed_client_takes_its_name_from_a_stale_tunnel_on_another_node(cluster):
    a, b, c = cluster.nodes

    async def go():
        raw, secret = await stale(a, "roam")
        kept = cluster.redis.cli("GET", "tulvex:resume:roam")
        assert re.fullmatch(r"[0-9a-f]{64}", kept) and kept != secret
        # Neither a wrong secret nor none takes it, on any node, nor the right one with another token.
        for node, presented, token in ((b, None, ""), (b, "0" * 64, ""), (c, secret[:-1] + "x", ""),
                                       (b, secret, "another")):
            thief = await TunnelClient.connect(node)
            assert await thief.create("roam", token=token, resume_secret=presented) == (
                "Error", "Subdomain roam is already in use"), (presented, token)
        back = await TunnelClient.connect(b)
        kind, config = await back.create("roam", resume_secret=secret)
        assert kind == "TunnelCreated", config
        assert cluster.redis.owner("roam") == b.node
        assert cluster.redis.cli("GET", "tulvex:resume:roam") not in (kept, config["resume_secret"])
        # Another node reaches the new tunnel; the stale one ends at its node's next renewal.
        assert await answer_one(back, c, "roam", b"via c") == (200, b"via c")
        a.wait_line(r"tunnel closed roam .*: another node holds its name", timeout=15)
        assert await answer_one(back, a, "roam", b"via a") == (200, b"via a")
        values = [cluster.redis.cli("GET", k) for k in cluster.redis.cli("KEYS", "tulvex:*").split("\n")
                  if k.startswith(("tulvex:sub:", "tulvex:resume:"))]
        raw.close()
        await back.close()
        return secret, config["resume_secret"], values
    secrets = run(go())
    values = secrets[2]
    for secret in secrets[:2]:
        assert secret not in values, "a secret reached Redis"
        for node in (a, b, c):
            assert not any(secret in line for line in node.lines + node.errors), "a secret reached a log"


def test_a_lost_connections_name_is_kept_cluster_wide_for_its_secret(cluster):
    a, b, c = cluster.nodes

    async def go():
        raw, secret = await stale(a, "kept")
        sock = raw.writer.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raw.writer.transport.abort()  # a reset: the connection was lost, not closed
        await asyncio.sleep(0.1)
        a.wait_line(r"tunnel closed kept .*connection lost")
        for _ in range(50):
            if cluster.redis.owner("kept") == "":
                break
            await asyncio.sleep(0.05)
        assert cluster.redis.owner("kept") == ""
        assert int(cluster.redis.cli("PTTL", "tulvex:sub:kept")) > 50000  # the grace, 60 s
        for presented, token in ((None, ""), (secret, "another")):
            thief = await TunnelClient.connect(c)
            assert await thief.create("kept", token=token, resume_secret=presented) == (
                "Error", "Subdomain kept is already in use")
        # Nobody holds it: a public request finds no tunnel.
        assert (await http_request(b.http_port, f"kept.{b.domain}"))[0] == 404
        back = await TunnelClient.connect(c)
        assert (await back.create("kept", resume_secret=secret))[0] == "TunnelCreated"
        assert cluster.redis.owner("kept") == c.node
        await back.close()
    run(go())
