"""Staying connected, measured with the product's own bounds (no test-only option): tulvex-server and
tulvex-bridge ("Reconnect automatically" on) with one tunnel to a local HTTP service, and

1. the server killed (SIGKILL) or drained (SIGTERM) and started again on the same ports: the time from
   the new start to the tunnel "active" again with the same name, and to a public request answered;
2. the link cut silently (a TCP relay between the two stops passing bytes either way, as a dead Wi-Fi
   does): when each side notices;
3. the same cut with the server's own bound longer than the client's (`--ping-interval 30`), so that the
   server still holds the stale connection when the client comes back: the time from the client's new
   attempt to "active", with the name taken back from the stale connection by the resume secret, and
   how long a client without the secret would have been refused.

Prints one line per figure. Usage: measure.py BUILD_DIR [RUNS]."""
import http.server
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

BUILD = sys.argv[1]
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
DOMAIN = "bench.test"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Service(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


class Server:
    def __init__(self, tunnel_port, http_port, *args):
        self.tunnel_port, self.http_port = tunnel_port, http_port
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            [os.path.join(BUILD, "tulvex-server"), "--domain", DOMAIN, "--tunnel-listen", f"127.0.0.1:{tunnel_port}",
             "--http-listen", f"127.0.0.1:{http_port}", *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_line(r"listening public http")

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append((time.monotonic(), line.rstrip("\n")))
                self.cond.notify_all()

    def wait_line(self, pattern, timeout=120):
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for at, line in self.lines:
                    if rx.search(line):
                        return at, line
                if time.monotonic() > end:
                    raise RuntimeError(f"no line {pattern!r}: {self.lines[-5:]}")
                self.cond.wait(0.5)

    def stop(self, signo=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(signo)
        self.proc.wait(10)


class Bridge:
    def __init__(self, config_dir):
        self.proc = subprocess.Popen([os.path.join(BUILD, "tulvex-bridge")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1,
                                     env=dict(os.environ, XDG_CONFIG_HOME=config_dir))
        self.next_id = 0
        self.lock = threading.Lock()

    def call(self, cmd, args=None):
        with self.lock:
            self.next_id += 1
            self.proc.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}) + "\n")
            answer = json.loads(self.proc.stdout.readline())
        if "ok" not in answer:
            raise RuntimeError(f"{cmd}: {answer['err']}")
        return answer["ok"]

    def wait_status(self, tunnel_id, status, timeout=120):
        end = time.monotonic() + timeout
        while True:
            info = self.call("get_tunnel_stats", {"tunnelId": tunnel_id})
            if info["status"] == status:
                return time.monotonic(), info
            if time.monotonic() > end:
                raise RuntimeError(f"never {status}: {info}")
            time.sleep(0.01)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


class Relay:
    """A TCP relay to `target`; `cut()` stops it passing bytes on the connections open now (new ones pass)."""

    def __init__(self, target):
        self.target = target
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.live = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            a, _ = self.listener.accept()
            b = socket.create_connection(("127.0.0.1", self.target))
            flag = {"cut": False}
            self.live.append(flag)
            for src, dst in ((a, b), (b, a)):
                threading.Thread(target=self._pump, args=(src, dst, flag), daemon=True).start()

    @staticmethod
    def _pump(src, dst, flag):
        try:
            while data := src.recv(65536):
                if flag["cut"]:
                    continue  # swallowed, as by a dead link
                dst.sendall(data)
        except OSError:
            pass
        if not flag["cut"]:
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def cut(self):
        for flag in self.live:
            flag["cut"] = True


def public(http_port, sub):
    req = urllib.request.Request(f"http://127.0.0.1:{http_port}/", headers={"Host": f"{sub}.{DOMAIN}"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def main():
    service = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Service)
    threading.Thread(target=service.serve_forever, daemon=True).start()
    config = tempfile.mkdtemp(prefix="tulvex-bench-")
    bridge = Bridge(config)
    bridge.call("save_settings", {"autoReconnect": True})
    tunnel_port, http_port = free_port(), free_port()

    # 1. Restarts.
    server = Server(tunnel_port, http_port)
    info = bridge.call("create_tunnel", {"protocol": "http", "localPort": service.server_address[1],
                                         "subdomain": "restart", "serverUrl": f"ws://127.0.0.1:{tunnel_port}",
                                         "authToken": ""})
    for signo, name in ((signal.SIGKILL, "SIGKILL"), (signal.SIGTERM, "SIGTERM drain")):
        to_active, to_answer = [], []
        for _ in range(RUNS):
            server.stop(signo)
            server = Server(tunnel_port, http_port)
            active_at, back = bridge.wait_status(info["id"], "active")
            assert back["subdomain"] == "restart" and back["id"] == info["id"]
            to_active.append(active_at - server.started)
            while True:
                try:
                    public(http_port, "restart")
                    break
                except OSError:
                    time.sleep(0.005)
            to_answer.append(time.monotonic() - server.started)
            time.sleep(0.5)
        print(f"server restart ({name}), start -> tunnel active, same name and id: median {median(to_active):.2f} s, "
              f"max {max(to_active):.2f} s; -> first public answer: median {median(to_answer):.2f} s "
              f"({RUNS} runs, goal <= 3 s)")
    bridge.call("close_tunnel", {"tunnelId": info["id"]})
    server.stop()

    # 2 and 3. A silent cut, with the server's bound as shipped (10 s) and then longer than the client's.
    for server_args, label in ((("--ping-interval", "10"), "default bounds"),
                               (("--ping-interval", "30"), "server bound 60 s")):
        tunnel_port, http_port = free_port(), free_port()
        server = Server(tunnel_port, http_port, *server_args)
        relay = Relay(tunnel_port)
        info = bridge.call("create_tunnel", {"protocol": "http", "localPort": service.server_address[1],
                                             "subdomain": "cut", "serverUrl": f"ws://127.0.0.1:{relay.port}",
                                             "authToken": ""})
        assert public(http_port, "cut") == 200
        cut_at = time.monotonic()
        relay.cut()
        noticed_client, down = bridge.wait_status(info["id"], "connecting")
        active_at, _ = bridge.wait_status(info["id"], "active")
        assert public(http_port, "cut") == 200
        closed_at, line = server.wait_line(r"tunnel closed cut ")
        reason = line.split(": ", 1)[1]
        print(f"silent cut ({label}): client noticed after {noticed_client - cut_at:.1f} s "
              f"(\"{down['status_reason']}\"), server ended the tunnel after {closed_at - cut_at:.1f} s "
              f"(\"{reason}\"); the client was active again {active_at - noticed_client:.2f} s after noticing")
        if label != "default bounds":
            # The name came back while the server still held the stale connection: without the secret it
            # stays refused until the server's own bound (2 x 30 s) ends that connection.
            print(f"name back after the client's sleep, with the secret: {active_at - noticed_client:.2f} s after "
                  f"the client noticed, {active_at - cut_at:.1f} s after the cut (the stale connection was "
                  f"{'replaced' if 'replaced' in reason else 'not replaced: ' + reason}); without it the name "
                  f"stays taken until the server's bound, {2 * 30} s after the cut")
        bridge.call("close_tunnel", {"tunnelId": info["id"]})
        server.stop()
    bridge.close()
    service.shutdown()


main()
