"""Staying connected, end to end: tulvex-bridge with "Reconnect automatically" on, against tulvex-server
processes that are killed, restarted on the same ports, stopped and resumed; the client stopped and
resumed (a laptop's sleep); a refusal that will not change stops the attempts."""
import json
import os
import signal
import subprocess
import tempfile
import time

import pytest

from peers import BUILD_DIR, Server, TunnelClient, run
from test_end_to_end import create, public, service  # noqa: F401  (the fixture)


class Bridge:
    """tulvex-bridge with short bounds (pings after 1 s of silence, the end after 2 s; first retry after
    0.2 s, at most 1 s apart) and settings of its own."""

    def __init__(self, config_dir, *args):
        self.stderr = tempfile.TemporaryFile()
        env = dict(os.environ, XDG_CONFIG_HOME=str(config_dir))
        self.proc = subprocess.Popen(
            [os.path.join(BUILD_DIR, "tulvex-bridge"), "--idle-timeout-ms", "2000", "--reconnect-delay-ms", "200",
             "--reconnect-max-delay-ms", "1000", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, text=True, bufsize=1, env=env)
        self.next_id = 0

    def call(self, cmd, args=None):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        assert answer["id"] == self.next_id
        return ("ok" in answer, answer.get("ok", answer.get("err")))

    def tunnel(self, tunnel_id):
        ok, info = self.call("get_tunnel_stats", {"tunnelId": tunnel_id})
        assert ok, info
        return info

    def wait_for(self, tunnel_id, status, timeout=15):
        """Polls until the tunnel shows `status`; returns every distinct state seen on the way."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            info = self.tunnel(tunnel_id)
            state = (info["status"], info["status_reason"], info["reconnect"] and info["reconnect"]["attempt"])
            if not seen or seen[-1] != state:
                seen.append(state)
            if info["status"] == status:
                return info, seen
            assert time.monotonic() < deadline, f"never {status}: {seen}"
            time.sleep(0.02)

    def close(self):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=10)
        self.stderr.seek(0)
        errors = self.stderr.read().decode("utf-8", "replace")
        assert "Sanitizer" not in errors and "runtime error" not in errors, errors[-3000:]
        assert code == 0, (code, errors[-3000:])


@pytest.fixture(params=["streams", "buffered"])
def start(request, start):
    """Each test through both relays: streams, and the buffered relay."""
    extra = ("--no-streams",) if request.param == "buffered" else ("--streams",)
    return lambda *args, **kwargs: start(*extra, *args, **kwargs)


@pytest.fixture
def bridge(tmp_path):
    b = Bridge(tmp_path)
    yield b
    b.close()


def same_ports(server):
    return ("--tunnel-listen", f"127.0.0.1:{server.tunnel_port}", "--http-listen", f"127.0.0.1:{server.http_port}")


def auto_reconnect(bridge, on=True):
    ok, settings = bridge.call("save_settings", {"autoReconnect": on})
    assert ok and settings["auto_reconnect"] is on, settings


def test_a_killed_server_restarted_on_its_ports_gets_the_tunnel_back_with_its_name(start, bridge, service):
    auto_reconnect(bridge)
    first = Server()
    try:
        ok, info = create(bridge, first, service.port, "back")
        assert ok, info
        assert public(first, "back", "/echo")[0] == 200
        first.proc.kill()
        first.proc.wait()
        # Down: the card says it is trying again, attempt after attempt.
        down, seen = bridge.wait_for(info["id"], "connecting")
        # The killed process's sockets are closed by the system: an end of stream, or a reset.
        assert down["status_reason"] == "The server closed the connection" or \
            down["status_reason"].startswith("Connection lost"), down
        time.sleep(1.5)
        attempts = bridge.tunnel(info["id"])["reconnect"]["attempt"]
        assert attempts >= 2, attempts
    finally:
        if first.proc.poll() is None:
            first.proc.kill()
    second = start(*same_ports(first))
    restarted = time.monotonic()
    up, seen = bridge.wait_for(info["id"], "active", timeout=10)
    took = time.monotonic() - restarted
    assert took < 3, (took, seen)
    # The same entry (id, figures, start time), the same name and address, the local service reached again.
    assert (up["id"], up["subdomain"], up["created_at"]) == (info["id"], "back", info["created_at"])
    assert up["connections"] == 1 and up["status_reason"] is None and up["reconnect"] is None
    second.wait_line(r"tunnel opened back ")
    assert public(second, "back", "/echo")[0] == 200
    assert bridge.tunnel(info["id"])["connections"] == 2
    # The inspector holds the exchanges from before and after the restart.
    ok, exchanges = bridge.call("get_tunnel_requests", {"tunnelId": info["id"], "after": None})
    assert ok and [(x["method"], x["path"]) for x in exchanges] == [("GET", "/echo")] * 2, exchanges
    ok, tunnels = bridge.call("get_tunnels")
    assert [t["id"] for t in tunnels] == [info["id"]]


def test_a_drained_server_is_rejoined_and_a_final_refusal_stops_the_attempts(start, bridge, service, tmp_path):
    tokens = tmp_path / "tokens"
    tokens.write_text("right\n")
    auto_reconnect(bridge)
    first = start("--tokens-file", str(tokens))
    ok, info = create(bridge, first, service.port, "drained", token="right")
    assert ok, info
    # A restart (SIGTERM: TunnelClosed, then close code 1012) brings the tunnel back once the server is.
    first.signal(signal.SIGTERM)
    assert first.proc.wait(timeout=10) == 0
    bridge.wait_for(info["id"], "connecting")
    second = start("--tokens-file", str(tokens), *same_ports(first))
    bridge.wait_for(info["id"], "active")
    second.wait_line(r"tunnel opened drained ")
    # The token is revoked while the server restarts: the refusal ends the attempts and is shown.
    tokens.write_text("other\n")
    second.signal(signal.SIGTERM)
    assert second.proc.wait(timeout=10) == 0
    third = start("--tokens-file", str(tokens), *same_ports(first))
    ended, seen = bridge.wait_for(info["id"], "disconnected")
    assert ended["status_reason"] == "Server error: Invalid auth token", seen
    refusals = third.metrics()["tulvex_registrations_refused_total"]
    time.sleep(2)
    assert third.metrics()["tulvex_registrations_refused_total"] == refusals == 1
    assert bridge.tunnel(info["id"])["status"] == "disconnected"


def test_the_setting_off_leaves_the_tunnel_disconnected_and_reconnect_keeps_the_entry(start, bridge, service):
    first = start()
    ok, info = create(bridge, first, service.port, "byhand")
    assert ok, info
    assert public(first, "byhand", "/echo")[0] == 200
    first.signal(signal.SIGTERM)
    assert first.proc.wait(timeout=10) == 0
    down, _ = bridge.wait_for(info["id"], "disconnected")
    assert down["status_reason"] == "The server closed the tunnel"
    time.sleep(0.6)
    assert bridge.tunnel(info["id"])["status"] == "disconnected"  # no attempt of its own
    assert bridge.call("reconnect_tunnel", {"tunnelId": info["id"]})[1].startswith("Failed to connect to server: ")
    assert bridge.tunnel(info["id"])["status"] == "disconnected"

    second = start(*same_ports(first))
    ok, again = bridge.call("reconnect_tunnel", {"tunnelId": info["id"]})
    assert ok, again
    assert (again["id"], again["status"], again["connections"]) == (info["id"], "active", 1)
    assert public(second, "byhand", "/echo")[0] == 200
    ok, tunnels = bridge.call("get_tunnels")
    assert [(t["id"], t["connections"]) for t in tunnels] == [(info["id"], 2)]
    assert bridge.call("reconnect_tunnel", {"tunnelId": "nope"}) == (False, "Tunnel not found")


def test_stop_ends_the_attempts(start, bridge, service):
    auto_reconnect(bridge)
    first = start()
    ok, info = create(bridge, first, service.port, "stopme")
    assert ok, info
    first.signal(signal.SIGTERM)
    assert first.proc.wait(timeout=10) == 0
    bridge.wait_for(info["id"], "connecting")
    assert bridge.call("stop_reconnecting", {"tunnelId": info["id"]}) == (True, True)
    stopped = bridge.tunnel(info["id"])
    assert stopped["status"] == "disconnected" and stopped["reconnect"] is None, stopped
    second = start(*same_ports(first))
    time.sleep(1.5)
    assert bridge.tunnel(info["id"])["status"] == "disconnected"
    assert not any("tunnel opened" in line for line in second.lines)
    assert bridge.call("stop_reconnecting", {"tunnelId": info["id"]}) == (True, False)


def test_a_sleeping_client_takes_its_name_back_at_once_with_its_secret(start, bridge, service):
    auto_reconnect(bridge)
    # The server notices the silent client after 1 s and keeps its name for its secret.
    server = start("--ping-interval", "0.5")
    ok, info = create(bridge, server, service.port, "sleeper")
    assert ok, info
    bridge.proc.send_signal(signal.SIGSTOP)
    try:
        server.wait_line(r"tunnel closed sleeper .*: client silent for 1 s$", timeout=5)
        async def thief():
            c = await TunnelClient.connect(server)
            return await c.create("sleeper")
        assert run(thief()) == ("Error", "Subdomain sleeper is already in use")
    finally:
        bridge.proc.send_signal(signal.SIGCONT)
    woke = time.monotonic()
    # Awake, the client finds its connection gone and registers again: the second opening of the name.
    deadline = woke + 3
    while len([line for line in server.lines if "tunnel opened sleeper " in line]) < 2:
        assert time.monotonic() < deadline, server.lines[-5:]
        time.sleep(0.02)
    up, seen = bridge.wait_for(info["id"], "active")
    assert up["id"] == info["id"] and up["subdomain"] == "sleeper"
    assert server.metrics()["tulvex_registrations_refused_total"] == 1  # the thief only
    assert public(server, "sleeper", "/echo")[0] == 200


def test_a_silent_server_is_noticed_by_the_client_and_rejoined_when_it_wakes(start, bridge, service):
    auto_reconnect(bridge)
    server = start()
    ok, info = create(bridge, server, service.port, "frozen")
    assert ok, info
    server.signal(signal.SIGSTOP)
    try:
        stopped = time.monotonic()
        down, seen = bridge.wait_for(info["id"], "connecting", timeout=10)
        noticed = time.monotonic() - stopped
        assert 1.5 <= noticed <= 4, (noticed, seen)
        assert down["status_reason"] == "No answer from the server for 2 s", down
    finally:
        server.signal(signal.SIGCONT)
    # Whether the server still holds the stale connection or keeps its name after seeing it end, the
    # resume secret takes the name back at once.
    bridge.wait_for(info["id"], "active")
    server.wait_line(r"tunnel closed frozen .*: (replaced by a resumed connection|client disconnected|connection lost.*)$")
    # The server's log is written in batches: the second opening may reach it after the client is told.
    deadline = time.monotonic() + 10
    while len([line for line in server.lines if "tunnel opened frozen" in line]) < 2:
        assert time.monotonic() < deadline, server.lines[-5:]
        time.sleep(0.02)
    assert len([line for line in server.lines if "tunnel opened frozen" in line]) == 2
    assert server.metrics()["tulvex_registrations_refused_total"] == 0
    assert public(server, "frozen", "/echo")[0] == 200
