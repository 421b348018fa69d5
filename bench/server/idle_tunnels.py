"""Opens N idle tunnels to a tulvex-server (python3-websockets), then reports the server's memory per
tunnel: its resident set before and after, from /proc."""
import asyncio
import json
import sys

import websockets


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


async def main(url, pid, count):
    before = rss_kib(pid)
    clients = []

    async def one(i):
        ws = await websockets.connect(url, max_size=None, compression=None, ping_interval=None)
        await ws.send(json.dumps({"CreateTunnel": {"tunnel_type": "Http", "local_port": 1,
                                                   "subdomain": f"idle-{i}", "auth_token": ""}}))
        answer = json.loads(await ws.recv())
        assert "TunnelCreated" in answer, answer
        clients.append(ws)
    for start in range(0, count, 200):
        await asyncio.gather(*[one(i) for i in range(start, min(count, start + 200))])
    await asyncio.sleep(2)
    after = rss_kib(pid)
    print(f"idle_tunnels={len(clients)} rss_before_kib={before} rss_after_kib={after} "
          f"kib_per_tunnel={(after - before) / len(clients):.2f}")
    for ws in clients:
        await ws.close()


asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
