"""What streams hold in memory under slow peers: peak RSS (VmHWM) of tulvex-bridge and tulvex-server, and
the RSS left once the peers are gone. Figures are printed, never asserted.

    python3 bench/streams/hold.py [BUILD_DIR] [CLIENTS] [UPLOADS]    (default: build/, 2700, 3960)

A. CLIENTS public clients, over 3 tunnels, each ask for 64 MiB and never read (the bridge holds what the
   server's windows do not take).
B. UPLOADS public clients, over 4 tunnels, each send a 64 MiB body to a local service that never reads
   (the server holds what the tunnels' windows do not take).
"""
import os
import resource
import socket
import sys
import threading
import time

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
os.environ["TULVEX_BUILD_DIR"] = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build"))
sys.path[:0] = [os.path.join(root, "tests", "server"), os.path.join(root, "tests", "integration")]

from peers import Server  # noqa: E402
from test_end_to_end import Bridge, create  # noqa: E402
from test_streams import Service  # noqa: E402

CLIENTS = int(sys.argv[2]) if len(sys.argv) > 2 else 2700
UPLOADS = int(sys.argv[3]) if len(sys.argv) > 3 else 3960


def mib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":")) // 1024


class Deaf:
    """A local service that accepts and never reads."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                return


def stuff(sock, head):
    """Sends the head, then as much body as the socket takes without blocking."""
    sock.sendall(head)
    sock.setblocking(False)
    piece = b"u" * (1 << 16)
    try:
        while True:
            sock.send(piece)
    except BlockingIOError:
        pass


def main():
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    server = Server("--streams", "--max-open-streams", "4000", "--quiet")
    bridge = Bridge()
    service, deaf = Service(), Deaf()
    try:
        names = [f"a{i}" for i in range(3)] + [f"b{i}" for i in range(4)]
        for name in names:
            ok, info = create(bridge, server, service.port if name[0] == "a" else deaf.port, name)
            assert ok, info
        bridge_pid, server_pid = bridge.proc.pid, server.proc.pid
        start = (mib(bridge_pid, "VmRSS"), mib(server_pid, "VmRSS"))

        socks = []
        for i in range(CLIENTS):
            s = socket.create_connection(("127.0.0.1", server.http_port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(f"GET /big/{64 << 20} HTTP/1.1\r\nHost: {server.host(names[i % 3])}\r\n\r\n".encode())
            socks.append(s)
        time.sleep(10)
        a_peak = mib(bridge_pid, "VmHWM")
        for s in socks:
            s.close()
        time.sleep(5)
        a_after = mib(bridge_pid, "VmRSS")

        socks = []
        for i in range(UPLOADS):
            s = socket.create_connection(("127.0.0.1", server.http_port))
            stuff(s, f"POST /up HTTP/1.1\r\nHost: {server.host(names[3 + i % 4])}\r\n"
                     f"Content-Length: {64 << 20}\r\n\r\n".encode())
            socks.append(s)
        time.sleep(10)
        metrics = server.metrics()
        b_peak = mib(server_pid, "VmHWM")
        for s in socks:
            s.close()
        time.sleep(5)
        b_after = mib(server_pid, "VmRSS")

        print(f"A. {CLIENTS} clients that never read, 3 tunnels: bridge RSS {start[0]} MiB at start, "
              f"peak {a_peak} MiB, {a_after} MiB after they left")
        print(f"B. {UPLOADS} uploads into a zero window, 4 tunnels: server RSS {start[1]} MiB at start, "
              f"peak {b_peak} MiB, {b_after} MiB after they left; "
              f"tulvex_upload_bytes_held {metrics.get('tulvex_upload_bytes_held', 'n/a')}")
    finally:
        bridge.proc.kill()
        server.proc.kill()
        service.stop()


main()
