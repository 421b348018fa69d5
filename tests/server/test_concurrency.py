"""Several requests of one tunnel at once through the buffered relay (a server with --no-streams, whose
requests go as JSON messages): tulvex-server offers "max_concurrent_requests" in TunnelCreated, the real
client (tulvex-bridge) takes the offer and relays that many requests together."""
import asyncio
import concurrent.futures
import json
import os
import signal
import time

import pytest

from test_end_to_end import bridge, create, public, service  # noqa: F401 (bridge, service: pytest fixtures)
from peers import SANITIZED, Server, TunnelClient


def wait_until(check, timeout=10):
    end = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.02)


def finish_order(server, service, paths):
    """Sends the public requests of `paths` together, the first one once the local service has it in
    hand before the rest; gives (path, status, body) in the order their answers arrived."""
    done = []
    with concurrent.futures.ThreadPoolExecutor(len(paths)) as pool:
        def one(path):
            status, _, body = public(server, "multi", path)
            done.append((path, status, body))
        first = pool.submit(one, paths[0])
        deadline = time.monotonic() + 120
        while not service.requests:
            assert time.monotonic() < deadline, "the first request never reached the local service"
            time.sleep(0.01)
        rest = [pool.submit(one, p) for p in paths[1:]]
        for f in [first, *rest]:
            f.result()
    return done


def test_the_offer_is_in_tunnel_created(start):
    async def offer(server):
        client = await TunnelClient.connect(server)
        name, payload = await client.create("offer")
        await client.ws.close()
        assert name == "TunnelCreated", payload
        return payload["max_concurrent_requests"]

    assert asyncio.run(offer(start("--no-streams", "--max-concurrent-per-tunnel", "4"))) == 4
    assert asyncio.run(offer(start("--no-streams"))) == 16


def test_fast_requests_overtake_a_slow_one(start, bridge, service):
    server = start("--no-streams", "--max-concurrent-per-tunnel", "4")
    ok, info = create(bridge, server, service.port, "multi")
    assert ok, info
    done = finish_order(server, service, ["/slow/2000", "/echo?1", "/echo?2", "/echo?3", "/echo?4"])
    assert [d[0] for d in done][-1] == "/slow/2000", done
    assert all(status == 200 for _, status, _ in done)
    for path, _, body in done[:-1]:
        assert json.loads(body)["path"] == path
    ok, stats = bridge.call("get_tunnel_stats", {"tunnelId": info["id"]})
    assert ok, stats
    # The local service also saw the create's check of its port: a connection with nothing sent.
    assert stats["connections"] == 5 and service.connections == 5 + 1
    assert stats["bytes_in"] == 0
    assert stats["bytes_out"] == sum(len(body) for _, _, body in done)


def test_an_offer_of_one_keeps_one_at_a_time(start, bridge, service):
    server = start("--no-streams", "--max-concurrent-per-tunnel", "1")
    ok, info = create(bridge, server, service.port, "multi")
    assert ok, info
    done = finish_order(server, service, ["/slow/1000", "/echo?1", "/echo?2"])
    assert all(status == 200 for _, status, _ in done), done
    # The local service saw each request only after the one before it was answered. (The order in which
    # the test's threads take their answers is no witness: on a busy machine the slow answer's thread may
    # be scheduled after an echo's.)
    assert [r["path"] for r in service.requests][0] == "/slow/1000", service.requests
    starts = [r["time"] for r in service.requests]
    assert len(starts) == 3 and starts[1] - starts[0] >= 0.9


def start_hangs(server, service, count):
    pool = concurrent.futures.ThreadPoolExecutor(count)
    answers = [pool.submit(public, server, "multi", "/hang") for _ in range(count)]
    wait_until(lambda: len(service.hangs) == count)
    return pool, answers


def test_closing_the_tunnel_drops_every_request_in_flight_at_once(start, bridge, service):
    server = start("--no-streams", "--max-concurrent-per-tunnel", "4")
    ok, info = create(bridge, server, service.port, "multi")
    assert ok, info
    pool, answers = start_hangs(server, service, 4)
    assert bridge.call("close_tunnel", {"tunnelId": info["id"]}) == (True, True)
    wait_until(lambda: len(service.left) == 4, timeout=5)
    assert max(service.left) - min(service.left) < 1.0, service.left
    assert [a.result()[0] for a in answers] == [502] * 4
    pool.shutdown()


def test_a_server_that_goes_away_ends_every_request_in_flight(bridge, service):
    server = Server("--no-streams", "--max-concurrent-per-tunnel", "4")
    try:
        ok, info = create(bridge, server, service.port, "multi")
        assert ok, info
        pool, _ = start_hangs(server, service, 4)
        os.kill(server.proc.pid, signal.SIGKILL)
        wait_until(lambda: len(service.left) == 4, timeout=5)
        assert max(service.left) - min(service.left) < 1.0, service.left
        wait_until(lambda: bridge.call("get_tunnels")[1][0]["status"] == "disconnected")
        pool.shutdown(wait=False, cancel_futures=True)
    finally:
        server.proc.kill()
        server.proc.wait()


def test_requests_beyond_the_offer_wait_in_order(start, bridge, service):
    server = start("--no-streams", "--max-concurrent-per-tunnel", "2")
    ok, info = create(bridge, server, service.port, "multi")
    assert ok, info
    pool, answers = start_hangs(server, service, 2)
    # Two more wait behind the two hanging ones, and reach the service only when those end.
    more = concurrent.futures.ThreadPoolExecutor(2)
    later = [more.submit(public, server, "multi", f"/echo?{i}") for i in (1, 2)]
    time.sleep(0.5)
    assert len(service.requests) == 2
    released = time.monotonic()
    service.release.set()
    assert [f.result()[0] for f in answers + later] == [200] * 4
    assert sorted(r["path"] for r in service.requests[2:]) == ["/echo?1", "/echo?2"]
    assert all(r["time"] >= released for r in service.requests[2:])
    pool.shutdown()
    more.shutdown()


def test_a_failed_send_ends_the_tunnel_while_requests_wait_for_a_worker(bridge, service):
    server = Server("--no-streams", "--max-concurrent-per-tunnel", "2")
    try:
        ok, info = create(bridge, server, service.port, "multi")
        assert ok, info
        pool = concurrent.futures.ThreadPoolExecutor(6)
        for _ in range(6):
            pool.submit(public, server, "multi", "/slow/800")
        wait_until(lambda: len(service.requests) == 2)
        # Two requests are at the local service and more wait for them; the answers then find no server.
        os.kill(server.proc.pid, signal.SIGKILL)
        wait_until(lambda: bridge.call("get_tunnels")[1][0]["status"] == "disconnected", timeout=5)
        pool.shutdown(wait=False, cancel_futures=True)
    finally:
        server.proc.kill()
        server.proc.wait()


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024


@pytest.mark.skipif(SANITIZED, reason="the sanitizers keep freed memory in quarantine, so resident size says nothing")
def test_large_answers_one_after_another_leave_no_memory_held(start, bridge, service):
    """20 answers of 16 MiB relayed one after another (each by the next worker of 16): afterwards the
    client holds about what its idle workers may keep, not a copy of each answer per worker."""
    server = start("--no-streams", "--max-concurrent-per-tunnel", "16")
    assert create(bridge, server, service.port, "large")[0]
    size = 16 << 20
    for _ in range(20):
        status, _, body = public(server, "large", f"/size/{size}")
        assert (status, len(body)) == (200, size)
    held = rss_mib(bridge.proc.pid)
    assert held < 100, f"the client holds {held:.0f} MiB after its answers"
