"""Reconnecting by itself, against the scripted tunnel server: which ends bring a tunnel back (a close
without TunnelClosed, TunnelClosed with 1012 or 1001) and which do not (a meant TunnelClosed, the setting
off), what the new registration carries (the same protocol, port and name, the resume secret), and that
the entry stays one."""
import os
import time

import pytest

from conftest import Bridge
from peer_fixtures import servers, service  # noqa: F401 (pytest fixtures)
from test_tunnel import args, status_of, wait_for


@pytest.fixture
def auto(tmp_path):
    b = Bridge(["--reconnect-delay-ms", "100", "--reconnect-max-delay-ms", "400", "--connect-timeout-ms", "2000",
                "--answer-timeout-ms", "1500"], env=dict(os.environ, XDG_CONFIG_HOME=str(tmp_path)))
    assert b.ok("save_settings", {"autoReconnect": True})["auto_reconnect"] is True
    yield b
    assert b.close() == 0  # a sanitizer's report would end it otherwise


@pytest.mark.parametrize("ending,comes_back", [
    ([("sleep", 0.3), ("close",)], True),                           # a close frame, no TunnelClosed
    ([("sleep", 0.3), ("hangup",)], True),                          # the connection dropped
    ([("sleep", 0.3), ("tunnel_closed",), ("close", 1012)], True),  # a restart
    ([("sleep", 0.3), ("tunnel_closed",), ("close", 1001)], True),  # going away
    ([("sleep", 0.3), ("tunnel_closed",), ("close",)], False),      # meant
    ([("sleep", 0.3), ("tunnel_closed",), ("sleep", 5)], False),    # meant, and no close frame in time
])
def test_which_ends_bring_the_tunnel_back(auto, servers, ending, comes_back):
    srv = servers(script=[("created_with", {"resume_secret": "s3cret"}), *ending])
    info = auto.ok("create_tunnel", args(srv.url, 4321, protocol="HTTPS", subdomain="mine", token="tok"))
    assert srv.tunnel(0).create.get("resume_secret") is None  # a first registration has none to give
    if comes_back:
        again = srv.tunnel(1, timeout=5)
        assert again.create == {"tunnel_type": "Https", "local_port": 4321, "subdomain": "mine",
                                "auth_token": "tok", "resume_secret": "s3cret"}
        assert wait_for(lambda: status_of(auto, info["id"]) == "active", 5)
    else:
        assert wait_for(lambda: status_of(auto, info["id"]) == "disconnected", 5)
        time.sleep(0.8)
        assert srv.connections == 1
        assert status_of(auto, info["id"]) == "disconnected"
        assert auto.ok("get_tunnel_stats", {"tunnelId": info["id"]})["status_reason"] == "The server closed the tunnel"
    assert [t["id"] for t in auto.ok("get_tunnels")] == [info["id"]]


def test_a_server_that_is_gone_is_tried_again_with_growing_waits(auto, servers):
    srv = servers(script=[("created",), ("sleep", 0.2), ("hangup",)])
    info = auto.ok("create_tunnel", args(srv.url))
    async def stop_listening():  # the tunnel is closed (1001) and nothing listens any more
        srv.ws_server.close()
    srv.run(stop_listening())
    assert wait_for(lambda: (auto.ok("get_tunnel_stats", {"tunnelId": info["id"]})["reconnect"] or {}).get(
        "attempt", 0) >= 4, 5)
    seen = auto.ok("get_tunnel_stats", {"tunnelId": info["id"]})
    assert seen["status"] == "connecting"
    assert seen["status_reason"].startswith("Failed to connect to server: "), seen
    assert seen["reconnect"]["retry_in_ms"] is None or 0 <= seen["reconnect"]["retry_in_ms"] <= 400
    # Turned off, the attempts stop at the next one and the tunnel shows why it is down.
    auto.ok("save_settings", {"autoReconnect": False})
    assert wait_for(lambda: status_of(auto, info["id"]) == "disconnected", 3)
    assert auto.ok("get_tunnel_stats", {"tunnelId": info["id"]})["reconnect"] is None


def test_close_tunnel_during_the_attempts_ends_them(auto, servers):
    srv = servers(script=[("created",), ("sleep", 0.2), ("close",)])
    info = auto.ok("create_tunnel", args(srv.url))
    srv.tunnel(1, timeout=5)  # it came back once
    assert auto.ok("close_tunnel", {"tunnelId": info["id"]}) is True
    count = srv.connections
    time.sleep(1)
    assert srv.connections == count
    assert auto.ok("get_tunnels") == []


@pytest.mark.parametrize("lasts,steady_ms,waits_grow", [
    (0.0, 30000, True),   # taken and dropped at once, again and again: the waits keep doubling
    (0.5, 200, False),    # each session lasted: every round starts again from the first wait
])
def test_a_server_that_drops_each_registration_is_not_called_again_and_again(servers, tmp_path, lasts, steady_ms,
                                                                              waits_grow):
    b = Bridge(["--reconnect-delay-ms", "100", "--reconnect-max-delay-ms", "400", "--reconnect-steady-ms",
                str(steady_ms), "--connect-timeout-ms", "2000"], env=dict(os.environ, XDG_CONFIG_HOME=str(tmp_path)))
    try:
        b.ok("save_settings", {"autoReconnect": True})
        srv = servers(script=[("created",), ("sleep", lasts), ("hangup",)])
        info = b.ok("create_tunnel", args(srv.url))
        attempts = set()
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline and srv.connections < 6:
            attempts.add((b.ok("get_tunnel_stats", {"tunnelId": info["id"]})["reconnect"] or {}).get("attempt"))
            time.sleep(0.02)
        assert srv.connections >= 4, srv.connections
        if waits_grow:
            assert max(a for a in attempts if a) >= 3, attempts
        else:
            assert attempts <= {None, 1}, attempts
    finally:
        assert b.close() == 0
