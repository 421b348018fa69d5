"""End to end with the real client: tulvex-bridge registers through tulvex-server and relays to a real
local HTTP service; public requests go in through the public port with a real HTTP client (urllib)."""
import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

import pytest

from peers import BUILD_DIR

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "integration"))
from local_service import LocalService  # noqa: E402


class Bridge:
    """tulvex-bridge: one JSON call per line in, one answer per line out."""

    def __init__(self, *args, open_files=None):
        # What the bridge writes on stderr is checked at the end: a sanitizer report fails the test.
        self.stderr = tempfile.TemporaryFile()

        def limit():  # RLIMIT_NOFILE, soft and hard, as `prlimit --nofile=N:N` sets it
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
        self.proc = subprocess.Popen([os.path.join(BUILD_DIR, "tulvex-bridge"), *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.stderr, text=True, bufsize=1,
                                     preexec_fn=limit if open_files else None)
        self.next_id = 0

    def call(self, cmd, args=None):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        assert answer["id"] == self.next_id
        return ("ok" in answer, answer.get("ok", answer.get("err")))

    def close(self):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=10)
        self.stderr.seek(0)
        errors = self.stderr.read().decode("utf-8", "replace")
        assert "Sanitizer" not in errors and "runtime error" not in errors, errors[-3000:]
        assert code == 0, (code, errors[-3000:])


@pytest.fixture
def service():
    s = LocalService()
    yield s
    s.stop()


@pytest.fixture
def bridge():
    b = Bridge()
    yield b
    b.close()


def create(bridge, server, port, subdomain, token="", scheme="ws", protocol="http"):
    return bridge.call("create_tunnel", {"protocol": protocol, "localPort": port, "subdomain": subdomain,
                                         "serverUrl": f"{scheme}://127.0.0.1:{server.tunnel_port}",
                                         "authToken": token})


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


opener = urllib.request.build_opener(NoRedirect)


def public(server, sub, path, method="GET", data=None, headers=None, port=None, scheme="http", context=None):
    """A public request through the server's public port; (status, headers, body)."""
    port = port or server.http_port
    req = urllib.request.Request(f"{scheme}://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Host": f"{sub}.{server.domain}:{port}", **(headers or {})})
    try:
        handlers = [NoRedirect] + ([urllib.request.HTTPSHandler(context=context)] if context else [])
        with urllib.request.build_opener(*handlers).open(req, timeout=20) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def test_the_real_client_relays_public_requests_to_a_local_service(start, bridge, service):
    server = start()
    ok, info = create(bridge, server, service.port, "e2e")
    assert ok, info
    server.wait_line(r"tunnel opened e2e ")

    status, headers, body = public(server, "E2E", "/echo?q=1", "POST", b"payload", {"X-Custom": "yes"})
    assert status == 200
    echo = json.loads(body)
    assert (echo["method"], echo["path"], bytes(echo["body"])) == ("POST", "/echo?q=1", b"payload")
    seen = {n.lower(): v for n, v in echo["headers"]}
    assert seen["x-custom"] == "yes"
    assert seen["x-forwarded-for"] == "127.0.0.1" and seen["x-forwarded-proto"] == "http"
    assert seen["x-forwarded-host"] == f"E2E.localhost:{server.http_port}"

    status, headers, body = public(server, "e2e", "/binary")
    assert (status, body, headers["Content-Type"]) == (200, bytes(range(256)), "image/x-test")
    status, headers, body = public(server, "e2e", "/size/1048576")
    assert status == 200 and len(body) == 1 << 20 and body[:16] == b"0123456789abcdef"
    status, headers, body = public(server, "e2e", "/redirect")
    assert status == 302 and headers["Location"].endswith("/echo")
    status, headers, body = public(server, "e2e", "/cookies")
    assert len(headers.get_all("Set-Cookie")) == 2
    status, headers, body = public(server, "e2e", "/size/5000", "HEAD")
    assert (status, body, headers["Content-Length"]) == (200, b"", "5000")

    ok, stats = bridge.call("get_tunnel_stats", {"tunnelId": info["id"]})
    assert ok and stats["connections"] == 6 and stats["bytes_in"] == len(b"payload")
    server.wait_line(r"E2E\.localhost:\d+ POST /echo\?q=1 200 \d+ [\d.]+ms$")


def test_the_client_keeps_the_address_the_server_tells_and_opens_only_that(start, bridge, service):
    default = start()
    behind = start("--public-http-port", "80", domain="example.test")
    ok, info = create(bridge, default, service.port, "plain")
    assert ok and info["public_url"] == f"http://plain.localhost:{default.http_port}", info
    # Behind a load balancer on port 80, the port is left out; an https tunnel without public HTTPS is http.
    ok, told = create(bridge, behind, service.port, "Shop", protocol="https")
    assert ok and told["public_url"] == "http://shop.example.test", told
    ok, tunnels = bridge.call("get_tunnels")
    assert sorted(t["public_url"] for t in tunnels) == sorted([info["public_url"], told["public_url"]])

    # Exactly a current tunnel's address passes the check (the bridge has no browser to hand it to).
    ok, why = bridge.call("open_public_url", {"url": "http://shop.example.test"})
    assert (ok, why) == (False, "Could not open the browser: not available in the headless bridge (it has no window)")
    for url in ("http://shop.example.test/", "http://other.example.test", "https://shop.tulvex.dev",
                f"http://plain.localhost:{default.http_port}/x"):
        assert bridge.call("open_public_url", {"url": url}) == (
            False, f"Refused to open {url}: it is not the public address of a current tunnel")
    assert bridge.call("close_tunnel", {"tunnelId": told["id"]}) == (True, True)
    assert bridge.call("open_public_url", {"url": "http://shop.example.test"}) == (
        False, "Refused to open http://shop.example.test: it is not the public address of a current tunnel")


def test_tokens_and_names_as_the_client_reports_them(start, bridge, service, tmp_path):
    tokens = tmp_path / "tokens"
    tokens.write_text("right\n")
    server = start("--tokens-file", str(tokens))
    assert create(bridge, server, service.port, "t", token="wrong") == (False, "Server error: Invalid auth token")
    ok, info = create(bridge, server, service.port, "t", token="right")
    assert ok, info
    assert create(bridge, server, service.port, "T", token="right") == (
        False, "Server error: Subdomain t is already in use")
    assert create(bridge, server, service.port, "bad_name", token="right") == (
        False, "Server error: Invalid subdomain: only letters, digits and '-' are allowed")
    assert bridge.call("create_tunnel", {"protocol": "tcp", "localPort": 22, "subdomain": "x",
                                         "serverUrl": f"127.0.0.1:{server.tunnel_port}", "authToken": "right"}) == (
        False, "Server error: TCP tunnels are not supported by this server")


def test_closing_in_the_client_frees_the_name_and_a_stopped_server_disconnects_it(start, bridge, service):
    server = start()
    ok, info = create(bridge, server, service.port, "gone")
    assert ok, info
    assert public(server, "gone", "/echo")[0] == 200
    assert bridge.call("close_tunnel", {"tunnelId": info["id"]})[0]
    server.wait_line(r"tunnel closed gone ")
    assert public(server, "gone", "/echo")[:3:2] == (404, f"No tunnel at gone.localhost:{server.http_port}\n".encode())
    ok, info = create(bridge, server, service.port, "gone")
    assert ok, info

    server.signal(signal.SIGTERM)
    assert server.proc.wait(timeout=10) == 0
    deadline = time.monotonic() + 10
    while bridge.call("get_tunnel_stats", {"tunnelId": info["id"]})[1]["status"] != "disconnected":
        assert time.monotonic() < deadline, "the tunnel stayed active after the server stopped"
        time.sleep(0.05)


def test_a_service_that_is_not_running_gives_the_clients_502(start, bridge):
    from peers import free_port
    server = start()
    port = free_port()
    ok, info = create(bridge, server, port, "down")
    assert ok, info
    status, headers, body = public(server, "down", "/")
    assert status == 502 and body.startswith(f"Cannot connect to localhost:{port}. Is your service running?".encode())


def test_wss_tunnels_and_public_https_with_one_certificate(start, service, tmp_path):
    import ssl
    from tunnel_server import make_certificate
    cert, key = make_certificate(str(tmp_path), names=("localhost", "*.localhost"), ips=("127.0.0.1",))
    server = start(tls=(cert, key))
    assert server.url.startswith("wss://")
    b = Bridge("--ca-file", cert)
    try:
        ok, info = create(b, server, service.port, "secure", scheme="wss", protocol="https")
        assert ok and info["public_url"] == f"https://secure.localhost:{server.ports['public https']}", info
        context = ssl.create_default_context(cafile=cert)
        status, headers, body = public(server, "secure", "/echo", port=server.ports["public https"], scheme="https",
                                       context=context)
        assert status == 200
        seen = {n.lower(): v for n, v in json.loads(body)["headers"]}
        assert seen["x-forwarded-proto"] == "https"
        # Plain HTTP still serves the same tunnel; a plain WebSocket client gets no tunnel on the TLS port.
        assert public(server, "secure", "/echo")[0] == 200
        assert create(b, server, service.port, "plain")[0] is False
    finally:
        b.close()
