"""A real network cut: tulvex-server and tulvex-bridge in two network namespaces of the test's own, joined
by a veth pair with addresses the test gives them; the link is taken down (packets vanish, no side is
told), then up again. Both sides notice the silence, the client tries again meanwhile, and once the link
is back the tunnel is "active" with its name, taken back with its resume secret. Skipped where the
machine does not let a test make network namespaces."""
import json
import os
import subprocess
import tempfile
import threading
import time

import pytest

from peers import BUILD_DIR, SERVER

SERVER_IP, CLIENT_IP = "10.213.7.1", "10.213.7.2"


def namespace():
    """A process holding a new network namespace of its own (nothing else in it)."""
    return subprocess.Popen(["unshare", "--net", "sleep", "600"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def inside(ns, *cmd):
    return ["nsenter", "-t", str(ns.pid), "-n", *cmd]


def sh(ns, *cmd):
    subprocess.run(inside(ns, *cmd), check=True, capture_output=True, timeout=10)


@pytest.fixture
def pair():
    a, b = namespace(), namespace()
    try:
        time.sleep(0.1)
        try:
            sh(a, "ip", "link", "add", "vsrv", "type", "veth", "peer", "name", "vcli", "netns", str(b.pid))
        except (subprocess.CalledProcessError, FileNotFoundError, OSError) as e:
            pytest.skip(f"network namespaces are not available here: {e}")
        sh(a, "ip", "addr", "add", f"{SERVER_IP}/30", "dev", "vsrv")
        sh(b, "ip", "addr", "add", f"{CLIENT_IP}/30", "dev", "vcli")
        for ns, dev in ((a, "vsrv"), (b, "vcli")):
            sh(ns, "ip", "link", "set", "lo", "up")
            sh(ns, "ip", "link", "set", dev, "up")
        yield a, b
    finally:
        for ns in (a, b):
            ns.kill()
            ns.wait()


class Bridge:
    def __init__(self, ns, config_dir):
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            inside(ns, os.path.join(BUILD_DIR, "tulvex-bridge"), "--idle-timeout-ms", "2000", "--connect-timeout-ms",
                   "1000", "--reconnect-delay-ms", "200", "--reconnect-max-delay-ms", "500"),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, text=True, bufsize=1,
            env=dict(os.environ, XDG_CONFIG_HOME=str(config_dir)))
        self.next_id = 0

    def call(self, cmd, args=None):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}) + "\n")
        answer = json.loads(self.proc.stdout.readline())
        assert "ok" in answer, answer
        return answer["ok"]

    def close(self):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=10)
        self.stderr.seek(0)
        errors = self.stderr.read().decode("utf-8", "replace")
        assert "Sanitizer" not in errors and "runtime error" not in errors, errors[-3000:]
        assert code == 0, (code, errors[-3000:])


def test_a_cut_link_is_noticed_on_both_sides_and_the_name_comes_back(pair, tmp_path):
    a, b = pair
    server = subprocess.Popen(
        inside(a, SERVER, "--domain", "localhost", "--tunnel-listen", f"{SERVER_IP}:0", "--http-listen",
               "127.0.0.1:0", "--ping-interval", "1"), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    threading.Thread(target=lambda: lines.extend(iter(server.stdout.readline, "")), daemon=True).start()
    bridge = None
    try:
        def wait_line(text, timeout=15):
            """Waits for the next line holding `text` after those already seen; returns when it came."""
            end = time.monotonic() + timeout
            while time.monotonic() < end:
                for i in range(wait_line.seen, len(lines)):
                    if text in lines[i]:
                        wait_line.seen = i + 1
                        return time.monotonic()
                time.sleep(0.02)
            raise AssertionError(f"no {text!r} in {lines[-10:]}")
        wait_line.seen = 0
        wait_line("listening public http")
        tunnel_port = next(line for line in lines if "listening tunnels" in line).rsplit(":", 1)[1].strip()
        bridge = Bridge(b, tmp_path)
        bridge.call("save_settings", {"autoReconnect": True})
        info = bridge.call("create_tunnel", {"protocol": "http", "localPort": 1, "subdomain": "cut",
                                             "serverUrl": f"ws://{SERVER_IP}:{tunnel_port}", "authToken": ""})
        wait_line("tunnel opened cut ")

        cut = time.monotonic()
        sh(a, "ip", "link", "set", "vsrv", "down")
        noticed_server = wait_line("tunnel closed cut ") - cut
        assert "client silent for 2 s" in lines[wait_line.seen - 1], lines[wait_line.seen - 1]
        end = time.monotonic() + 10
        while (seen := bridge.call("get_tunnel_stats", {"tunnelId": info["id"]}))["status"] != "connecting":
            assert time.monotonic() < end, seen
            time.sleep(0.05)
        noticed_client = time.monotonic() - cut
        assert 1.5 <= noticed_server <= 4 and 1.5 <= noticed_client <= 4, (noticed_server, noticed_client)
        time.sleep(1.5)  # attempts fail while the link is down
        down = bridge.call("get_tunnel_stats", {"tunnelId": info["id"]})
        assert down["status"] == "connecting" and down["reconnect"]["attempt"] >= 2, down

        sh(a, "ip", "link", "set", "vsrv", "up")
        wait_line("tunnel opened cut ", timeout=20)
        end = time.monotonic() + 10
        while (up := bridge.call("get_tunnel_stats", {"tunnelId": info["id"]}))["status"] != "active":
            assert time.monotonic() < end, up
            time.sleep(0.05)
        assert (up["id"], up["subdomain"]) == (info["id"], "cut")
        # The name was kept for the secret all along: no registration was refused.
        assert not any("refused" in line for line in lines)
    finally:
        if bridge:
            bridge.close()
        server.terminate()
        server.wait(10)
