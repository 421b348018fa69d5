"""A tunnel set to show its public name to the local service: the Host it sends, and the redirects to the
local address rewritten to the public one, against nginx's own directory redirect, through both relays
(the buffered one and streams)."""
import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

from peers import free_port
from test_end_to_end import Bridge, LocalService, create, public


@pytest.fixture
def nginx():
    """nginx serving a directory `docs/`: a request for /docs gets its 301 to the directory's address,
    which nginx builds from the Host it was sent and its own port."""
    work = tempfile.mkdtemp(prefix="tulvex-nginx-")
    os.makedirs(os.path.join(work, "www", "docs"))
    with open(os.path.join(work, "www", "docs", "index.html"), "w") as f:
        f.write("the docs")
    os.chmod(work, 0o755)  # nginx's workers run unprivileged
    port = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1; daemon off; pid {work}/nginx.pid; error_log {work}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off; client_body_temp_path {work}/body; proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi; uwsgi_temp_path {work}/uwsgi; scgi_temp_path {work}/scgi;
  server {{ listen 127.0.0.1:{port}; root {work}/www; }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", work, "-c", conf], stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            assert proc.poll() is None and time.monotonic() < deadline, "nginx did not start"
            time.sleep(0.05)
    yield port
    proc.terminate()
    proc.wait(timeout=10)
    shutil.rmtree(work, ignore_errors=True)


@pytest.fixture(params=["buffered", "streams"])
def server(request, start):
    return start("--streams") if request.param == "streams" else start()


@pytest.fixture
def bridge():
    b = Bridge()
    yield b
    b.close()


def create_with(bridge, server, port, sub, **choices):
    ok, info = create(bridge, server, port, sub) if not choices else bridge.call("create_tunnel", {
        "protocol": "http", "localPort": port, "subdomain": sub,
        "serverUrl": f"ws://127.0.0.1:{server.tunnel_port}", "authToken": "", **choices})
    assert ok, info
    server.wait_line(rf"tunnel opened {sub} ")
    return info


@pytest.mark.parametrize("choices, location", [
    ({}, "http://127.0.0.1:{nginx}/docs/"),
    ({"rewriteLocation": False}, "http://127.0.0.1:{nginx}/docs/"),
    ({"rewriteLocation": True}, "http://{sub}.localhost:{public}/docs/"),
    ({"hostHeader": "localhost", "rewriteLocation": True}, "http://{sub}.localhost:{public}/docs/"),
])
def test_nginx_directory_redirect_reaches_the_visitor_as_chosen(server, bridge, nginx, choices, location):
    sub = "site"
    info = create_with(bridge, server, nginx, sub, **choices)
    assert info.get("rewrite_location", False) == choices.get("rewriteLocation", False), info
    status, headers, _ = public(server, sub, "/docs")
    assert status == 301
    assert headers["Location"] == location.format(nginx=nginx, sub=sub, public=server.http_port)
    # What was not a redirect to the local address passes unchanged.
    status, _, body = public(server, sub, "/docs/")
    assert (status, body) == (200, b"the docs")


def test_the_local_service_is_sent_the_host_chosen(server, bridge):
    service = LocalService()
    try:
        plain = create_with(bridge, server, service.port, "plain")
        named = create_with(bridge, server, service.port, "named", hostHeader="public")
        assert "host_header" not in plain and named["host_header"] == "public"
        seen = {}
        for sub in ("plain", "named"):
            status, _, body = public(server, sub, "/echo")
            assert status == 200
            seen[sub] = {n.lower(): v for n, v in json.loads(body)["headers"]}["host"]
        assert seen == {"plain": f"127.0.0.1:{service.port}", "named": f"named.localhost:{server.http_port}"}
        # A replay from the inspector goes as the tunnel's own requests go.
        replayed = {}
        for sub, info in (("plain", plain), ("named", named)):
            ok, exchange = bridge.call("replay_request", {"tunnelId": info["id"], "seq": 1})
            assert ok and exchange["status"] == 200, exchange
            body = json.loads(base64.b64decode(exchange["response_body"]))
            replayed[sub] = {n.lower(): v for n, v in body["headers"]}["host"]
        assert replayed == seen
    finally:
        service.stop()


@pytest.mark.parametrize("choices, error", [
    ({"hostHeader": "remote"}, 'expected "localhost" or "public", found a string `"remote"`'),
    ({"hostHeader": True}, 'expected "localhost" or "public", found a boolean `true`'),
    ({"rewriteLocation": "yes"}, "expected a boolean"),
])
def test_a_bad_choice_is_refused_before_anything_is_registered(start, bridge, choices, error):
    server = start()
    ok, why = bridge.call("create_tunnel", {"protocol": "http", "localPort": 9, "subdomain": "bad",
                                            "serverUrl": f"ws://127.0.0.1:{server.tunnel_port}", "authToken": "",
                                            **choices})
    assert not ok and error in why, why
    assert bridge.call("get_tunnels") == (True, [])
