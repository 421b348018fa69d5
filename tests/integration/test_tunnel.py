"""Tunnels end to end: the bridge's create_tunnel against a scripted tunnel server, relaying to a real
local HTTP service, with shortened time bounds."""
import contextlib
import json
import re
import time
import urllib.error
import urllib.request

import pytest
import websockets

from conftest import Bridge
from peer_fixtures import servers, service  # noqa: F401 (pytest fixtures)
from tunnel_server import free_port, make_certificate, server_tls

FAST = ["--connect-timeout-ms", "2000", "--answer-timeout-ms", "1500", "--idle-timeout-ms", "1200",
        "--local-connect-timeout-ms", "2000"]
RFC3339_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


@pytest.fixture
def fast():
    b = Bridge(FAST)
    yield b
    b.close()


def args(server_url, port=1, protocol="http", subdomain="app", token=""):
    return {"protocol": protocol, "localPort": port, "subdomain": subdomain, "serverUrl": server_url,
            "authToken": token}


def wait_for(predicate, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    return predicate()


def status_of(bridge, tunnel_id):
    ok, info = bridge.call("get_tunnel_stats", {"tunnelId": tunnel_id})
    return info["status"] if ok else None


# ---- creation ----

def test_create_registers_records_and_saves_the_server(fast, servers, service):
    srv = servers()
    url = srv.url.removeprefix("ws://")  # dialled as ws://...
    info = fast.ok("create_tunnel", args(url, service.port, protocol="HTTPS", subdomain="my-app", token="tok"))
    t = srv.tunnel()
    assert t.create_text == ('{"CreateTunnel":{"tunnel_type":"Https","local_port":%d,"subdomain":"my-app",'
                             '"auth_token":"tok"}}' % service.port)
    assert info["id"] == t.id
    assert {k: v for k, v in info.items() if k not in ("id", "created_at")} == {
        "protocol": "HTTPS", "local_port": service.port, "subdomain": "my-app", "server_url": url,
        "status": "active", "bytes_in": 0, "bytes_out": 0, "connections": 0, "public_url": None,
        "status_reason": None, "reconnect": None, "local_listening": True, "bad_gateway": 0}
    assert RFC3339_UTC.match(info["created_at"]), info["created_at"]
    assert list(info) == ["id", "protocol", "local_port", "subdomain", "server_url", "status", "created_at",
                          "bytes_in", "bytes_out", "connections", "public_url", "status_reason",
                          "reconnect", "local_listening", "bad_gateway"]
    assert fast.ok("get_tunnels") == [info]
    assert fast.ok("get_server_config") == {"url": url, "auth_token": "tok"}


@pytest.mark.parametrize("protocol,tunnel_type", [
    ("HTTPS", "Https"), ("Tcp", "Tcp"), ("udp", "Http"), ("http", "Http"), ("", "Http"),
    ("\u212acp", "Http"), ("T\u0130CP", "Http")])
def test_protocol_names_map_to_tunnel_types(fast, servers, protocol, tunnel_type):
    srv = servers()
    info = fast.ok("create_tunnel", args(srv.url, protocol=protocol, subdomain="", token=""))
    create = json.loads(srv.tunnel().create_text)["CreateTunnel"]
    assert create == {"tunnel_type": tunnel_type, "local_port": 1, "subdomain": "", "auth_token": ""}
    assert info["protocol"] == protocol


def test_upper_case_ids_from_the_server_are_recorded_in_lower_case(fast, servers):
    srv = servers(script=[("created", "A04F7C2E-95B1-4D3A-8E6F-27C9D1B0F548")])
    info = fast.ok("create_tunnel", args(srv.url))
    assert info["id"] == "a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548"


@pytest.mark.parametrize("script,expected", [
    ([("error", "Subdomain taken")], "Server error: Subdomain taken"),
    ([("error", "")], "Server error: "),
    ([("close",)], "Server disconnected"),
    ([("tunnel_closed",), ("request", "/x"), ("text", "not json"), ("binary", b"\x00\x01"), ("close",)],
     "Server disconnected"),
    ([("silence",)], "Timed out waiting for the server's answer (1500 ms)"),
    ([("close_frame_only",), ("silence",)], None),
])
def test_failed_registration_leaves_the_state_as_it_was(fast, servers, script, expected):
    fast.ok("save_server_config", {"url": "before", "authToken": "t0"})
    srv = servers(script=script)
    ok, err = fast.call("create_tunnel", args(srv.url))
    assert not ok
    if expected is None:  # a close frame alone: the end is reported once the connection ends
        assert err == "Server disconnected" or err.startswith(("WebSocket error: ", "Timed out")), err
    else:
        assert err == expected
    assert fast.ok("get_tunnels") == []
    assert fast.ok("get_server_config") == {"url": "before", "auth_token": "t0"}


def test_a_dropped_connection_is_the_end_or_a_websocket_error(fast, servers):
    srv = servers(script=[("hangup",)])
    ok, err = fast.call("create_tunnel", args(srv.url))
    assert not ok and (err == "Server disconnected" or err.startswith("WebSocket error: ")), err


def test_connection_failures_have_the_connect_prefix(fast, service):
    plain_http = f"127.0.0.1:{service.port}"  # an HTTP server that refuses the upgrade
    for url in [f"127.0.0.1:{free_port()}", f"WS://127.0.0.1:{free_port()}", "", "ws://", "wss://",
                plain_http, "ws://no-such-host.invalid:80", "ws://127.0.0.1:99999"]:
        ok, err = fast.call("create_tunnel", args(url))
        assert not ok and err.startswith("Failed to connect to server: ") and len(err) > 29, (url, err)
    assert fast.ok("get_tunnels") == [] and fast.ok("get_server_config") is None


def test_a_listener_that_never_answers_the_handshake_is_bounded(fast):
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    started = time.monotonic()
    ok, err = fast.call("create_tunnel", args(f"127.0.0.1:{s.getsockname()[1]}"))
    s.close()
    assert (ok, err) == (False, "Failed to connect to server: no connection within 2 s")
    assert time.monotonic() - started < 5


def test_pings_junk_and_early_requests_while_waiting(fast, servers, service):
    srv = servers(script=[("ping", b"abc"), ("request", "/echo"), ("text", "{not json"), ("binary", b"\x01"),
                          ("text", '{"TunnelCreated":{}}'), ("ping", b""), ("created",)])
    fast.ok("create_tunnel", args(srv.url, service.port))
    t = srv.tunnel()
    assert all(srv.run(p, 6) for p in srv.pongs_ok)  # a pong with each ping's payload
    assert t.request("GET", "/echo")["status"] == 200
    assert len(t.received) == 1  # the early request was never answered
    assert service.requests[0]["path"] == "/echo" and len(service.requests) == 1


def test_an_id_that_is_registered_again_replaces_the_entry(fast, servers, service):
    same = "a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548"
    srv = servers(script=[("created", same)])
    first = fast.ok("create_tunnel", args(srv.url, service.port, subdomain="one"))
    second = fast.ok("create_tunnel", args(srv.url, service.port, subdomain="two"))
    assert first["id"] == second["id"] == same
    assert fast.ok("get_tunnels") == [second]
    # The replaced entry's task is stopped: the first connection ends, and relays nothing more.
    assert srv.tunnel(0).wait_closed(2)
    with contextlib.suppress(websockets.ConnectionClosed):
        srv.tunnel(0).send_request("GET", "/echo?first")
    assert srv.tunnel(1).request("GET", "/echo?second")["status"] == 200
    time.sleep(0.3)
    assert [r["path"] for r in service.requests] == ["/echo?second"]
    assert srv.tunnel(0).received == []


def test_fifty_tunnels_created_at_once(fast, servers, service):
    srv = servers()
    ids = [fast.start("create_tunnel", args(srv.url, service.port, subdomain=f"s{i}")) for i in range(50)]
    infos = [fast.wait(i) for i in ids]
    assert all(ok for ok, _ in infos), [v for ok, v in infos if not ok][:3]
    tunnel_ids = {v["id"] for _, v in infos}
    assert len(tunnel_ids) == 50
    assert {t["id"] for t in fast.ok("get_tunnels")} == tunnel_ids
    for i in range(50):
        assert srv.tunnel(i).request("GET", f"/size/{i}")["body"] == (b"0123456789abcdef" * 4)[:i]


# ---- forwarding ----

def test_public_requests_are_relayed_and_counted(fast, servers, service):
    srv = servers()
    info = fast.ok("create_tunnel", args(srv.url, service.port))
    body = b'{"k":"v"}'
    req = urllib.request.Request(f"http://127.0.0.1:{srv.http_port}/echo?a=1&b=%20", data=body, method="PUT",
                                 headers={"Host": "app.tunnel.test", "X-Trace": "t1", "Content-Type": "text/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        echoed = json.loads(r.read())
    assert echoed["method"] == "PUT" and echoed["path"] == "/echo?a=1&b=%20"
    assert bytes(echoed["body"]) == body
    names = [n.lower() for n, _ in echoed["headers"]]
    assert ("Host", f"127.0.0.1:{service.port}") in [tuple(h) for h in echoed["headers"]]
    assert names.count("host") == 1 and "x-trace" in names
    stats = fast.ok("get_tunnel_stats", {"tunnelId": info["id"]})
    assert (stats["connections"], stats["bytes_in"]) == (1, len(body))
    assert stats["bytes_out"] == len(json.dumps(echoed).encode())


def test_relay_rules(fast, servers, service):
    srv = servers()
    fast.ok("create_tunnel", args(srv.url, service.port))
    t = srv.tunnel()
    port = service.port

    def echo(method="GET", path="/echo", headers=(), body=b""):
        r = t.request(method, path, headers, body)
        assert r["status"] == 200, r
        return json.loads(r["body"])

    # Methods: tokens kept as they are, anything else becomes GET.
    for method, sent in [("PROPFIND", "PROPFIND"), ("get", "get"), ("", "GET"), ("GE T", "GET"),
                         ("DELETE", "DELETE"), ("X-Custom!", "X-Custom!")]:
        assert echo(method)["method"] == sent, method
    # host and transfer-encoding in any letter case are dropped; the rest kept in order.
    e = echo("POST", headers=[("hOsT", "evil"), ("Transfer-Encoding", "chunked"), ("TRANSFER-encoding", "x"),
                              ("X-A", "1"), ("X-A", "2"), ("Content-Length", "3"), ("X-Obs", "caf\u00e9")],
             body=b"a\x00\xff")
    assert [h for h in e["headers"] if h[0].lower() not in ("x-obs",)] == [
        ["X-A", "1"], ["X-A", "2"], ["Content-Length", "3"], ["Host", f"127.0.0.1:{port}"]]
    assert e["body"] == [97, 0, 255]
    # A body without a content-length still arrives whole.
    assert echo("POST", body=b"xyz")["body"] == [120, 121, 122]
    # Responses: binary bodies, empty bodies, redirects, repeated and unsafe header values.
    r = t.request("GET", "/binary")
    assert r["body"] == bytes(range(256))
    r = t.request("HEAD", "/size/1000")
    assert (r["status"], r["body"]) == (200, b"") and ("content-length", "1000") in r["headers"]
    assert t.request("GET", "/size/0")["body"] == b""
    r = t.request("GET", "/bare-status")  # "HTTP/1.1 200" with no reason and no space: a service that answered
    assert (r["status"], r["body"]) == (200, b"ok")
    r = t.request("GET", "/redirect")
    assert r["status"] == 302 and ("location", "/echo") in r["headers"] and r["body"] == b"moved"
    r = t.request("GET", "/cookies")
    names = [n for n, _ in r["headers"]]
    assert [h for h in r["headers"] if h[0] in ("set-cookie", "x-other")] == [
        ("set-cookie", "a=1"), ("set-cookie", "b=2"), ("x-other", "x")]
    assert all(n == n.lower() for n in names)
    r = t.request("GET", "/nonascii")
    assert ("x-latin", "") in r["headers"] and ("x-tab", "a\tb") in r["headers"] and ("x-plain", "plain") in r["headers"]
    r = t.request("GET", "/chunked")
    assert r["body"] == b"hello chunked world"
    big = t.request("GET", "/size/3000000", timeout=120)  # 3 MB of JSON text: slow on a busy machine
    assert big["body"] == (b"0123456789abcdef" * 187500)


@pytest.mark.parametrize("path,headers", [
    ("echo", []), ("@evil.example/", []), ("", []), ("/a b", []), ("/a\r\nX-Injected: 1", []),
    ("/a\x00", []), ("/", [("X-A", "a\nb")]), ("/", [("X A", "v")]), ("/", [("", "v")]),
    ("/", [("X-A", "a\rX-B: 1")]), ("/", [("Content-Length", "5")]),
])
def test_unsafe_requests_get_a_build_error_and_no_connection(fast, servers, service, path, headers):
    srv = servers()
    fast.ok("create_tunnel", args(srv.url, service.port))
    service.wait_connections(1)  # the create's check of the local port: a connect, nothing sent
    r = srv.tunnel().request("GET", path, headers, b"ab")
    assert r["status"] == 502 and r["headers"] == [("content-type", "text/plain")]
    assert r["body"].startswith(b"Build request error: ") and len(r["body"]) > 21, r["body"]
    assert service.connections == 1 and service.requests == []


def test_local_failures_become_502(fast, servers, service):
    srv = servers()
    dead = free_port()
    info_dead = fast.ok("create_tunnel", args(srv.url, dead, subdomain="dead"))
    r = srv.tunnel().request("POST", "/x", [], b"12345")
    assert r["status"] == 502 and r["headers"] == [("content-type", "text/plain")]
    prefix = f"Cannot connect to localhost:{dead}. Is your service running?\n".encode()
    assert r["body"].startswith(prefix) and len(r["body"]) > len(prefix), r["body"]
    stats = fast.ok("get_tunnel_stats", {"tunnelId": info_dead["id"]})
    assert (stats["connections"], stats["bytes_in"], stats["bytes_out"]) == (1, 5, len(r["body"]))

    fast.ok("create_tunnel", args(srv.url, service.port, subdomain="live"))
    t = srv.tunnel()
    r = t.request("GET", "/reset")
    assert r["status"] == 502 and r["body"].startswith(f"Cannot connect to localhost:{service.port}. ".encode())
    r = t.request("GET", "/short")
    assert r["status"] == 502 and r["body"].startswith(b"Read body error: "), r["body"]
    assert r["headers"] == [("content-type", "text/plain")]
    assert t.request("GET", "/echo")["status"] == 200  # the loop goes on


def test_body_limits(servers, service):
    b = Bridge(FAST + ["--body-limit", "100000"])
    try:
        srv = servers()
        info = b.ok("create_tunnel", args(srv.url, service.port))
        t = srv.tunnel()
        assert t.request("GET", "/size/100000")["status"] == 200
        r = t.request("GET", "/size/100001")
        assert r["status"] == 502 and r["body"].startswith(b"Read body error: "), r["body"]
        r = t.request("POST", "/echo", [], b"x" * 100001)
        assert r["status"] == 502 and r["body"].startswith(b"Build request error: ")
        # A message over 4 bytes per body byte plus 1 MiB ends the tunnel.
        try:  # the client may refuse the message (close 1009) before the server has finished sending it
            t.send_text(json.dumps({"HttpRequest": {"request_id": "1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13",
                                                    "method": "GET", "path": "/echo", "headers": [],
                                                    "body": [0] * 800000}}, separators=(",", ":")))
        except websockets.ConnectionClosed as e:
            assert e.rcvd is not None and e.rcvd.code == 1009
        assert t.wait_closed(5)
        assert wait_for(lambda: status_of(b, info["id"]) == "disconnected")
    finally:
        b.close()


def test_junk_pings_and_order(fast, servers, service):
    srv = servers()
    fast.ok("create_tunnel", args(srv.url, service.port))
    t = srv.tunnel()
    t.send_text("{broken")
    t.send_binary(b"\x00\x01\x02")
    t.send_text('"Heartbeat"')
    t.send_text('{"Error":"ignored"}')
    assert t.ping(b"xyz") and t.ping(b"")
    assert t.request("GET", "/echo")["status"] == 200
    # Back to back: the second is read only after the first has been answered.
    slow = t.send_request("GET", "/slow/300")
    quick = t.send_request("GET", "/echo")
    assert t.wait_response(quick)["status"] == 200 and t.wait_response(slow)["body"] == b"slow"
    assert [p["request_id"] for p in t.received[-2:]] == [slow, quick]
    starts = {r["path"]: r["time"] for r in service.requests}
    assert starts["/echo"] - starts["/slow/300"] >= 0.29


@pytest.mark.parametrize("offer, together", [
    ("16", False), (-4, False), (2.5, False), (None, False), ([4], False), (0, False), (1, False), (4, True),
])
def test_only_a_count_above_one_offered_by_the_server_relays_requests_together(fast, servers, service, offer,
                                                                              together):
    srv = servers(script=(("created_with", {"max_concurrent_requests": offer}),))
    fast.ok("create_tunnel", args(srv.url, service.port))
    t = srv.tunnel()
    slow = t.send_request("GET", "/slow/300")
    quick = t.send_request("GET", "/echo")
    assert t.wait_response(quick)["status"] == 200 and t.wait_response(slow)["body"] == b"slow"
    answered = [p["request_id"] for p in t.received[-2:]]
    assert answered == ([quick, slow] if together else [slow, quick])


def test_a_slow_local_service_outlasts_the_keep_alive_bound(fast, servers, service):
    srv = servers()
    info = fast.ok("create_tunnel", args(srv.url, service.port))
    t = srv.tunnel()
    assert t.request("GET", "/slow/2500", timeout=10)["body"] == b"slow"  # idle bound is 1.2 s
    assert status_of(fast, info["id"]) == "active"
    assert t.request("GET", "/echo")["status"] == 200


@pytest.mark.parametrize("end,reason", [
    ("close", "The server closed the connection"),
    # A dropped TCP connection reads as an end of stream or a reset, depending on timing.
    ("hang_up", r"The server closed the connection|Connection lost: .+"),
    ("tunnel_closed", "The server closed the tunnel"),
    ("go_silent", "No answer from the server for 1200 ms"),
])
def test_the_end_of_the_connection_marks_the_tunnel_disconnected(fast, servers, service, end, reason):
    srv = servers()
    info = fast.ok("create_tunnel", args(srv.url, service.port))
    t = srv.tunnel()
    assert t.request("POST", "/echo", [], b"abc")["status"] == 200
    before = fast.ok("get_tunnel_stats", {"tunnelId": info["id"]})
    started = time.monotonic()
    getattr(t, end)()
    assert wait_for(lambda: status_of(fast, info["id"]) == "disconnected", 10)
    if end == "go_silent":  # a dead server is noticed after the idle bound, not before
        assert 1.0 < time.monotonic() - started < 5
    after = fast.ok("get_tunnel_stats", {"tunnelId": info["id"]})
    assert before["status_reason"] is None
    assert re.fullmatch(reason, after["status_reason"]), after["status_reason"]
    assert after == {**before, "status": "disconnected", "status_reason": after["status_reason"],
                     "local_listening": None}
    assert [x["id"] for x in fast.ok("get_tunnels")] == [info["id"]]
    assert fast.ok("close_tunnel", {"tunnelId": info["id"]}) is True
    assert fast.ok("get_tunnels") == []


def test_a_quick_end_right_after_registration_is_not_lost(fast, servers):
    srv = servers(script=[("created",), ("close",)])
    info = fast.ok("create_tunnel", args(srv.url))
    assert wait_for(lambda: status_of(fast, info["id"]) == "disconnected", 5)


def test_an_idle_tunnel_keeps_a_live_server(fast, servers):
    srv = servers()
    info = fast.ok("create_tunnel", args(srv.url))
    time.sleep(3)  # 2.5 idle bounds; the server's library answers the pings
    assert status_of(fast, info["id"]) == "active"


def test_close_drops_the_connection_at_once(fast, servers):
    srv = servers()
    info = fast.ok("create_tunnel", args(srv.url))
    t = srv.tunnel()
    started = time.monotonic()
    assert fast.ok("close_tunnel", {"tunnelId": info["id"]}) is True
    assert t.wait_closed(1)
    assert time.monotonic() - started < 1
    assert fast.call("get_tunnel_stats", {"tunnelId": info["id"]}) == (False, "Tunnel not found")


def test_close_while_a_request_is_in_flight(fast, servers, service):
    srv = servers()
    info = fast.ok("create_tunnel", args(srv.url, service.port))
    t = srv.tunnel()
    rid = t.send_request("GET", "/hang")
    assert service.hang_started.wait(5)
    assert fast.ok("close_tunnel", {"tunnelId": info["id"]}) is True
    assert t.wait_closed(1)
    assert service.hang_client_left.wait(2)  # the local connection is released too
    time.sleep(0.2)
    assert rid not in [p["request_id"] for p in t.received]
    assert fast.ok("get_tunnels") == []


def test_wss_with_a_trusted_test_certificate(servers, service, tmp_path):
    cert, key = make_certificate(str(tmp_path), names=("localhost",), ips=())
    srv = servers(tls=server_tls(cert, key))
    url = f"wss://localhost:{srv.port}"  # localhost may resolve to ::1 first: addresses are tried in turn
    trusted = Bridge(FAST + ["--ca-file", cert])
    untrusted = Bridge(FAST)
    try:
        info = trusted.ok("create_tunnel", args(url, service.port))
        assert info["server_url"] == url
        assert srv.tunnel().request("GET", "/binary")["body"] == bytes(range(256))
        # The host name is checked: the certificate names localhost, not 127.0.0.1.
        ok, err = trusted.call("create_tunnel", args(f"wss://127.0.0.1:{srv.port}", service.port))
        assert not ok and err.startswith("Failed to connect to server: ") and "certificate" in err, err
        ok, err = untrusted.call("create_tunnel", args(url, service.port))
        assert not ok and err.startswith("Failed to connect to server: ") and "certificate" in err, err
        # A wss:// URL against a plain server fails to connect.
        plain = servers()
        ok, err = trusted.call("create_tunnel", args("wss" + plain.url[2:], service.port))
        assert not ok and err.startswith("Failed to connect to server: "), err
        assert [t["id"] for t in trusted.ok("get_tunnels")] == [info["id"]]
    finally:
        trusted.close()
        untrusted.close()
