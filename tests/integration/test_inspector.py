"""The request inspector through the headless bridge: exchanges captured from real relayed requests
(scripted tunnel server, real local HTTP service), replays to the local service, and refusals."""
import base64
import json
import re
import time
import urllib.request

import pytest

from conftest import Bridge
from peer_fixtures import servers, service  # noqa: F401 (pytest fixtures)
from tunnel_server import free_port

FAST = ["--connect-timeout-ms", "2000", "--answer-timeout-ms", "1500", "--idle-timeout-ms", "5000",
        "--local-connect-timeout-ms", "2000"]
RFC3339_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")
SUMMARY_KEYS = ["seq", "replay_of", "started_at", "duration_us", "method", "path", "status", "request_headers",
                "response_headers", "request_body_size", "response_body_size", "request_body_cut",
                "response_body_cut", "request_head_cut", "response_head_cut", "edited", "kind"]


@pytest.fixture
def fast():
    b = Bridge(FAST)
    yield b
    b.close()


def create(bridge, srv, port, subdomain="app"):
    return bridge.ok("create_tunnel", {"protocol": "http", "localPort": port, "subdomain": subdomain,
                                       "serverUrl": srv.url, "authToken": ""})["id"]


def requests(bridge, tunnel_id, after=None):
    return bridge.ok("get_tunnel_requests", {"tunnelId": tunnel_id, "after": after})


def body_of(text):
    return base64.b64decode(text, validate=True)


def test_a_public_request_is_captured_with_its_answer(fast, servers, service):
    srv = servers()
    tunnel_id = create(fast, srv, service.port)
    assert requests(fast, tunnel_id) == []
    sent = b'{"k": "v", "n": [1, 2]}'
    req = urllib.request.Request(f"http://127.0.0.1:{srv.http_port}/echo?a=1", data=sent, method="PUT",
                                 headers={"Host": "app.tunnel.test", "X-Trace": "t1", "Content-Type": "application/json"})
    before = time.time()
    with urllib.request.urlopen(req, timeout=10) as r:
        answered = r.read()

    [summary] = requests(fast, tunnel_id)
    assert list(summary) == SUMMARY_KEYS
    assert summary["seq"] == 1 and summary["replay_of"] is None
    assert (summary["method"], summary["path"], summary["status"]) == ("PUT", "/echo?a=1", 200)
    assert ["x-trace", "t1"] in [[n.lower(), v] for n, v in summary["request_headers"]]
    assert ["content-type", "application/json"] in [[n.lower(), v] for n, v in summary["response_headers"]]
    assert (summary["request_body_size"], summary["response_body_size"]) == (len(sent), len(answered))
    assert not any(summary[k] for k in ("request_body_cut", "response_body_cut", "request_head_cut",
                                        "response_head_cut"))
    assert RFC3339_UTC.match(summary["started_at"]), summary["started_at"]
    assert 0 < summary["duration_us"] < 10_000_000
    assert summary["started_at"][:16] == time.strftime("%Y-%m-%dT%H:%M", time.gmtime(before))  # (same minute)
    assert "request_body" not in summary

    detail = fast.ok("get_tunnel_request", {"tunnelId": tunnel_id, "seq": 1})
    assert {k: v for k, v in detail.items() if k not in ("request_body", "response_body")} == summary
    assert body_of(detail["request_body"]) == sent
    assert body_of(detail["response_body"]) == answered
    assert requests(fast, tunnel_id, after=1) == []


def test_large_bodies_are_kept_as_64_kib_previews(fast, servers, service):
    srv = servers()
    tunnel_id = create(fast, srv, service.port)
    t = srv.tunnel()
    big = bytes(range(256)) * 300  # 76800 bytes
    assert t.request("POST", "/size/70000", [], big)["status"] == 200
    [summary] = requests(fast, tunnel_id)
    assert (summary["request_body_size"], summary["response_body_size"]) == (len(big), 70000)
    assert summary["request_body_cut"] and summary["response_body_cut"]
    detail = fast.ok("get_tunnel_request", {"tunnelId": tunnel_id, "seq": 1})
    assert body_of(detail["request_body"]) == big[:65536]
    assert body_of(detail["response_body"]) == (b"0123456789abcdef" * 4096)[:65536]
    ok, err = fast.call("replay_request", {"tunnelId": tunnel_id, "seq": 1})
    assert (ok, err) == (False, "Cannot replay request 1: its body of 75 KiB was captured only up to 64 KiB")
    assert len(service.requests) == 1  # the refused replay sent nothing


def test_replay_reaches_the_local_service_and_leaves_the_tunnel_alone(fast, servers, service):
    srv = servers()
    tunnel_id = create(fast, srv, service.port)
    t = srv.tunnel()
    first = t.request("POST", "/echo?x=1", [("X-Trace", "t1"), ("Content-Type", "text/plain")], b"hello")
    assert first["status"] == 200
    stats = fast.ok("get_tunnel_stats", {"tunnelId": tunnel_id})

    replay = fast.ok("replay_request", {"tunnelId": tunnel_id, "seq": 1})
    assert (replay["seq"], replay["replay_of"], replay["status"]) == (2, 1, 200)
    assert (replay["method"], replay["path"]) == ("POST", "/echo?x=1")
    echoed = json.loads(body_of(replay["response_body"]))
    assert (echoed["method"], echoed["path"], bytes(echoed["body"])) == ("POST", "/echo?x=1", b"hello")
    assert ["X-Trace", "t1"] in echoed["headers"]
    assert [r["path"] for r in service.requests] == ["/echo?x=1", "/echo?x=1"]

    # Recorded as a new exchange; the figures and the tunnel server saw nothing of it.
    assert [e["seq"] for e in requests(fast, tunnel_id)] == [1, 2]
    assert requests(fast, tunnel_id, after=1) == [{k: v for k, v in replay.items()
                                                   if k not in ("request_body", "response_body")}]
    assert fast.ok("get_tunnel_stats", {"tunnelId": tunnel_id}) == stats
    time.sleep(0.2)
    assert len(t.received) == 1
    # A replay of a replay names the exchange it sent again; the tunnel goes on relaying.
    assert fast.ok("replay_request", {"tunnelId": tunnel_id, "seq": 2})["replay_of"] == 2
    assert t.request("GET", "/echo")["status"] == 200
    assert [e["seq"] for e in requests(fast, tunnel_id, after=2)] == [3, 4]


def test_an_edited_replay_sends_the_request_as_written(fast, servers, service):
    srv = servers()
    tunnel_id = create(fast, srv, service.port)
    t = srv.tunnel()
    big = bytes(range(256)) * 300  # cut at 64 KiB: not replayable as captured, but editable
    assert t.request("POST", "/echo?orig", [("X-Trace", "t1")], big)["status"] == 200
    body = "line 1\n$HOME 'quoted' \"x\"".encode()
    edited = {"method": "PUT", "path": "/echo?edited=1", "headers": [["X-Trace", "t2"], ["Content-Type", "text/plain"]],
              "body": base64.b64encode(body).decode()}
    replay = fast.ok("replay_request", {"tunnelId": tunnel_id, "seq": 1, "edited": edited})
    assert (replay["seq"], replay["replay_of"], replay["edited"], replay["status"]) == (2, 1, True, 200)
    echoed = json.loads(body_of(replay["response_body"]))
    assert (echoed["method"], echoed["path"], bytes(echoed["body"])) == ("PUT", "/echo?edited=1", body)
    assert ["X-Trace", "t2"] in echoed["headers"] and ["X-Trace", "t1"] not in echoed["headers"]
    assert [r["path"] for r in service.requests] == ["/echo?orig", "/echo?edited=1"]
    assert requests(fast, tunnel_id, after=1)[0]["edited"] is True
    assert requests(fast, tunnel_id)[0]["edited"] is False
    # The edited request meets the relay's rules like any other.
    bad = dict(edited, path="no-slash")
    assert body_of(fast.ok("replay_request", {"tunnelId": tunnel_id, "seq": 1, "edited": bad})["response_body"]) \
        .startswith(b"Build request error: ")
    assert len(service.requests) == 2
    for wrong, reason in [(dict(edited, body="%%"), "`body` must be base64"),
                          (dict(edited, headers=[["a"]]), "`headers` must be an array of [name, value] texts"),
                          ({"path": "/"}, "`method` must be a string"),
                          ("GET /", "expected an object or null, found a string `\"GET /\"`")]:
        assert fast.call("replay_request", {"tunnelId": tunnel_id, "seq": 1, "edited": wrong}) == (
            False, f"invalid args `edited` for command `replay_request`: {reason}"), wrong


def test_clear_empties_the_history_and_numbering_goes_on(fast, servers, service):
    srv = servers()
    tunnel_id = create(fast, srv, service.port)
    t = srv.tunnel()
    t.request("GET", "/echo?1")
    t.request("GET", "/echo?2")
    assert fast.ok("clear_tunnel_requests", {"tunnelId": tunnel_id}) is None
    assert requests(fast, tunnel_id) == []
    assert fast.call("get_tunnel_request", {"tunnelId": tunnel_id, "seq": 2}) == (False, "Request not found")
    t.request("GET", "/echo?3")
    # A reader that last saw 2 gets what came after the clear.
    assert [(e["seq"], e["path"]) for e in requests(fast, tunnel_id, after=2)] == [(3, "/echo?3")]
    assert fast.call("clear_tunnel_requests", {"tunnelId": "nope"}) == (False, "Tunnel not found")
    assert fast.call("clear_tunnel_requests", {}) == (
        False, "invalid args `tunnelId` for command `clear_tunnel_requests`: command clear_tunnel_requests missing "
               "required key tunnelId")


def test_replay_follows_the_relay_rules_and_502_texts(fast, servers, service):
    srv = servers()
    dead = free_port()
    tunnel_id = create(fast, srv, dead, subdomain="dead")
    t = srv.tunnel()
    r = t.request("GET", "/x")
    assert r["status"] == 502
    replay = fast.ok("replay_request", {"tunnelId": tunnel_id, "seq": 1})
    assert replay["status"] == 502 and replay["replay_of"] == 1
    assert body_of(replay["response_body"]).startswith(
        f"Cannot connect to localhost:{dead}. Is your service running?\n".encode())
    # A request the relay refuses is refused again, with the same text, before any connection.
    live = create(fast, srv, service.port, subdomain="live")
    bad = srv.tunnel().request("POST", "/echo", [("Content-Length", "3")], b"12345")
    assert bad["status"] == 502
    replay = fast.ok("replay_request", {"tunnelId": live, "seq": 1})
    assert body_of(replay["response_body"]) == bad["body"]
    assert bad["body"].startswith(b"Build request error: ")
    assert service.requests == []


def test_refusals_and_a_closed_tunnels_history(fast, servers, service):
    srv = servers()
    tunnel_id = create(fast, srv, service.port)
    srv.tunnel().request("GET", "/echo")
    for cmd, call_args, expected in [
        ("get_tunnel_requests", {"tunnelId": "nope", "after": None}, "Tunnel not found"),
        ("get_tunnel_request", {"tunnelId": tunnel_id, "seq": 2}, "Request not found"),
        ("replay_request", {"tunnelId": tunnel_id, "seq": 7}, "Request not found"),
        ("replay_request", {"tunnelId": tunnel_id.upper(), "seq": 1}, "Tunnel not found"),
        ("replay_request", {"tunnelId": tunnel_id, "seq": "1"},
         "invalid args `seq` for command `replay_request`: expected an integer from 0 to 18446744073709551615, "
         "found a string `\"1\"`"),
    ]:
        assert fast.call(cmd, call_args) == (False, expected), (cmd, call_args)
    assert fast.ok("close_tunnel", {"tunnelId": tunnel_id}) is True
    for cmd, call_args in [("get_tunnel_requests", {"tunnelId": tunnel_id}),
                           ("get_tunnel_request", {"tunnelId": tunnel_id, "seq": 1}),
                           ("replay_request", {"tunnelId": tunnel_id, "seq": 1})]:
        assert fast.call(cmd, call_args) == (False, "Tunnel not found")


def test_the_ring_keeps_the_last_200(fast, servers, service):
    srv = servers()
    tunnel_id = create(fast, srv, service.port)
    t = srv.tunnel()
    rids = [t.send_request("GET", f"/echo?{i}") for i in range(1, 206)]
    for rid in rids:
        t.wait_response(rid)
    kept = requests(fast, tunnel_id)
    assert len(kept) == 200
    assert [e["seq"] for e in kept] == list(range(6, 206))
    assert [e["path"] for e in kept] == [f"/echo?{i}" for i in range(6, 206)]
    assert fast.call("get_tunnel_request", {"tunnelId": tunnel_id, "seq": 5}) == (False, "Request not found")
    assert [e["seq"] for e in requests(fast, tunnel_id, after=3)] == list(range(6, 206))


def test_a_disconnected_tunnel_keeps_its_history_and_can_replay(fast, servers, service):
    srv = servers()
    tunnel_id = create(fast, srv, service.port)
    t = srv.tunnel()
    t.request("GET", "/echo?before")
    t.close()
    end = time.monotonic() + 10
    while fast.ok("get_tunnel_stats", {"tunnelId": tunnel_id})["status"] != "disconnected":
        assert time.monotonic() < end
        time.sleep(0.05)
    assert [e["path"] for e in requests(fast, tunnel_id)] == ["/echo?before"]
    assert fast.ok("replay_request", {"tunnelId": tunnel_id, "seq": 1})["status"] == 200
    assert [r["path"] for r in service.requests] == ["/echo?before", "/echo?before"]


def test_a_replay_is_given_up_after_the_answer_bound_and_ends_with_its_tunnel(fast, servers, service):
    srv = servers()
    tunnel_id = create(fast, srv, service.port)
    service.release.set()  # the first /hang answers at once, so that it is captured
    srv.tunnel().request("GET", "/hang")
    service.release.clear()

    assert fast.call("replay_request", {"tunnelId": tunnel_id, "seq": 1}) == (
        False, "Replay of request 1 timed out: the local service did not answer within 1500 ms")
    end = time.monotonic() + 5
    while len(service.left) < 1:  # its local connection was dropped
        assert time.monotonic() < end
        time.sleep(0.02)
    assert [e["seq"] for e in requests(fast, tunnel_id)] == [1]

    pending = fast.start("replay_request", {"tunnelId": tunnel_id, "seq": 1})
    while len(service.hangs) < 3:
        assert time.monotonic() < end
        time.sleep(0.02)
    assert fast.ok("close_tunnel", {"tunnelId": tunnel_id}) is True
    assert fast.wait(pending, timeout=5) == (False, "Tunnel not found")
    while len(service.left) < 2:
        assert time.monotonic() < end
        time.sleep(0.02)
