"""A real local HTTP service for relay tests (http.server on a thread), with one behaviour per path.

/echo           answers JSON: method, path, headers as received (pairs, in order), body as a list of bytes
/size/N         N bytes of a repeating pattern
/binary         the 256 byte values
/slow/MS        waits MS milliseconds, then answers "slow"
/hang           never answers until the test releases it; records that it started and when its client left
/reset          resets the connection without answering
/short          promises 100 bytes, sends 10, closes
/bare-status    a status line with nothing after its code ("HTTP/1.1 200"), then "ok"
/redirect       302 to /echo
/cookies        two set-cookie headers
/nonascii       a header value with a byte above 127, and one with a control character
/chunked        a chunked body
"""
import json
import select
import socket
import struct
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for n, v in headers:
            self.send_header(n, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        service = self.server.service
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        service.requests.append({"method": self.command, "path": self.path, "time": time.monotonic()})
        route = self.path.split("?")[0]
        if route == "/echo":
            info = {"method": self.command, "path": self.path, "headers": [list(h) for h in self.headers.items()],
                    "body": list(body)}
            self.reply(200, json.dumps(info).encode(), [("Content-Type", "application/json")])
        elif route.startswith("/size/"):
            n = int(route[6:])
            self.reply(200, (b"0123456789abcdef" * (n // 16 + 1))[:n], [("Content-Type", "application/octet-stream")])
        elif route == "/binary":
            self.reply(200, bytes(range(256)), [("Content-Type", "image/x-test")])
        elif route.startswith("/slow/"):
            time.sleep(int(route[6:]) / 1000)
            self.reply(200, b"slow")
        elif route == "/hang":
            service.hangs.append(time.monotonic())
            service.hang_started.set()
            # Waits until the test releases it or the client goes away.
            while not service.release.is_set():
                r, _, _ = select.select([self.connection], [], [], 0.05)
                if r and not self.connection.recv(1, socket.MSG_PEEK):
                    service.left.append(time.monotonic())
                    service.hang_client_left.set()
                    return
            self.reply(200, b"late")
        elif route == "/reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
        elif route == "/short":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
        elif route == "/bare-status":
            self.wfile.write(b"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok")
            self.wfile.flush()
            self.close_connection = True
        elif route == "/redirect":
            self.reply(302, b"moved", [("Location", "/echo")])
        elif route == "/cookies":
            self.reply(200, b"ok", [("Set-Cookie", "a=1"), ("X-Other", "x"), ("Set-Cookie", "b=2")])
        elif route == "/nonascii":
            self.send_response(200)
            self.send_header("X-Latin", "caf\u00e9")  # sent as the byte 0xE9
            self.send_header("X-Tab", "a\tb")
            self.send_header("X-Plain", "plain")
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")
        elif route == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (b"hello ", b"chunked ", b"world"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.reply(404, b"no such route")


class CountingServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def get_request(self):
        conn, addr = super().get_request()
        self.service.connections += 1
        return conn, addr


class LocalService:
    def wait_connections(self, n, timeout=5):
        """Waits until `n` connections were accepted (a create's check of the local port is one)."""
        end = time.monotonic() + timeout
        while self.connections < n and time.monotonic() < end:
            time.sleep(0.01)
        assert self.connections == n, f"{self.connections} connections, expected {n}"

    def __init__(self):
        self.requests = []
        self.connections = 0
        self.hangs = []  # when each /hang request arrived
        self.left = []  # when each waiting /hang request's client went away
        self.hang_started = threading.Event()
        self.hang_client_left = threading.Event()
        self.release = threading.Event()
        self.server = CountingServer(("127.0.0.1", 0), Handler)
        self.server.service = self
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()
