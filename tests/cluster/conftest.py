"""Fixtures for several tulvex-servers sharing one Redis: a private redis-server on a free loopback port
(started and restarted by the tests, never the system's), and three nodes on loopback ports.

Each node is stopped by SIGTERM at the end and must exit 0 with no sanitizer report; a node that a test
killed is left out."""
import os
import signal
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "server"))
from peers import Server, free_port  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "integration"))
from private_home import private_home  # noqa: E402,F401 (an autouse fixture)

SECRET = "cluster-test-secret-0b7c1e"



class Redis:
    """A redis-server of our own: no persistence, loopback only."""

    def __init__(self):
        self.port = free_port()
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
                                      "--appendonly", "no", "--daemonize", "no"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            try:
                if self.cli("PING") == "PONG":
                    return
            except subprocess.CalledProcessError:
                pass
            time.sleep(0.05)
        raise AssertionError("redis-server did not start")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def cli(self, *args):
        """One command through redis-cli; its answer as text (nil as an empty string)."""
        out = subprocess.run(["redis-cli", "-p", str(self.port), *args], check=True, capture_output=True,
                             text=True, timeout=10).stdout
        return out.rstrip("\n")

    def owner(self, sub):
        return self.cli("GET", f"tulvex:sub:{sub}")


class Cluster:
    """Three nodes (a, b, c) on one Redis; `start_node` adds more with extra options."""

    def __init__(self, redis, secret_file):
        self.redis = redis
        self.secret_file = secret_file
        self.nodes = []

    def start_node(self, *args, internal=None):
        internal = internal or free_port()
        s = Server("--cluster", f"redis://127.0.0.1:{self.redis.port}", "--node-address", f"127.0.0.1:{internal}",
                   "--cluster-secret-file", self.secret_file, "--request-timeout", "5", *args)
        s.internal_port = internal
        s.node = f"127.0.0.1:{internal}"
        s.killed = False
        self.nodes.append(s)
        s.wait_line(r"cluster registry connected")
        return s

    def kill(self, node):
        node.proc.send_signal(signal.SIGKILL)
        node.proc.wait()
        node.killed = True


@pytest.fixture
def redis():
    r = Redis()
    yield r
    if r.proc.poll() is None:
        r.kill()


@pytest.fixture
def secret_file(tmp_path):
    path = tmp_path / "secret"
    path.write_text(SECRET + "\n")
    os.chmod(path, 0o600)
    return str(path)


@pytest.fixture
def make_cluster(redis, secret_file):
    clusters = []

    def go(*args, nodes=3):
        c = Cluster(redis, secret_file)
        for _ in range(nodes):
            c.start_node(*args)
        clusters.append(c)
        return c
    yield go
    for c in clusters:
        for s in c.nodes:
            if s.killed:
                continue
            code = s.stop()
            assert code == 0, f"exit status {code}; stderr: {s.errors[-30:]}"
            assert not any("Sanitizer" in e or "runtime error" in e for e in s.errors), s.errors[-30:]
            assert not any(SECRET in line for line in s.lines + s.errors), "the secret reached a log"


@pytest.fixture
def cluster(make_cluster):
    return make_cluster()
