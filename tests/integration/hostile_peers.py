"""Peers that break the rules on purpose, over plain sockets, for tests of the client's defences.

RawWsServer  a WebSocket server that does the opening handshake itself (or answers it with any bytes),
             sends any frame it is told to (any FIN/RSV bits, opcode, payload and length form), records
             every frame the client sends, and otherwise keeps the TCP connection open and silent.
RawHttpService  a local HTTP service that answers each connection with given bytes, or with the chunks
             of a generator until the client goes away; it counts connections.

Each connection is served on a thread of its own; the methods below are called from tests or from
the handler that a test gives to RawWsServer.
"""
import base64
import hashlib
import json
import queue
import socket
import struct
import threading
import uuid

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA
RSV1, RSV2, RSV3 = 4, 2, 1


def accept_value(key: str) -> str:
    return base64.b64encode(hashlib.sha1(key.encode("ascii") + GUID).digest()).decode("ascii")


def xor_mask(payload: bytes, mask: bytes) -> bytes:
    if not payload:
        return b""
    repeated = (mask * (len(payload) // 4 + 1))[:len(payload)]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(repeated, "big")).to_bytes(len(payload), "big")


def frame(opcode, payload=b"", fin=True, rsv=0, length_form=None, mask=None) -> bytes:
    """One frame as bytes. rsv: 3 bits (RSV1=4). length_form: None for the shortest form, or 7, 16
    or 64 to force one. mask: 4 bytes to mask the payload with (servers send unmasked frames)."""
    if isinstance(payload, str):
        payload = payload.encode("utf-8")
    n = len(payload)
    if length_form is None:
        length_form = 7 if n < 126 else 16 if n < 65536 else 64
    out = bytearray([(0x80 if fin else 0) | (rsv & 7) << 4 | (opcode & 0xF)])
    mask_bit = 0x80 if mask else 0
    if length_form == 7:
        out.append(mask_bit | n)
    elif length_form == 16:
        out.append(mask_bit | 126)
        out += struct.pack("!H", n)
    else:
        out.append(mask_bit | 127)
        out += struct.pack("!Q", n)
    if mask:
        out += mask
        payload = xor_mask(payload, mask)
    return bytes(out) + payload


class Frame:
    def __init__(self, fin, rsv, opcode, payload, masked):
        self.fin, self.rsv, self.opcode, self.payload, self.masked = fin, rsv, opcode, payload, masked

    @property
    def close_code(self):
        if self.opcode != OP_CLOSE or len(self.payload) < 2:
            return None
        return struct.unpack("!H", self.payload[:2])[0]

    def __repr__(self):
        return f"Frame(fin={self.fin}, rsv={self.rsv}, opcode={self.opcode}, payload={self.payload[:60]!r})"


class RawConnection:
    """The server's side of one client connection."""

    def __init__(self, sock):
        self.sock = sock
        self._buf = bytearray()
        self.request_head = None
        self.request_headers = []  # (lower-case name, value)
        self.frames = []  # every frame from the client, in order
        self.messages = queue.Queue()  # complete text messages from the client
        self.responses = {}  # request_id -> HttpResponse payload
        self.create = None  # the CreateTunnel payload
        self.tunnel_id = None
        self.closed = threading.Event()  # the client's side of TCP ended
        self._changed = threading.Condition()
        self._reader = None

    # -- the opening handshake --
    def read_request(self, timeout=10):
        self.sock.settimeout(timeout)
        while b"\r\n\r\n" not in self._buf:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("the client left during the opening handshake")
            self._buf += data
        self.sock.settimeout(None)
        end = self._buf.index(b"\r\n\r\n") + 4
        self.request_head = bytes(self._buf[:end])
        del self._buf[:end]
        for line in self.request_head.decode("latin-1").split("\r\n")[1:]:
            if line:
                name, value = line.split(":", 1)
                self.request_headers.append((name.strip().lower(), value.strip()))
        return self.request_head

    def header(self, name):
        return next((v for n, v in self.request_headers if n == name.lower()), None)

    def accept(self, extra_headers=()):
        """Answers the opening handshake with 101 (plus any extra header lines) and starts recording."""
        if self.request_head is None:
            self.read_request()
        lines = ["HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
                 "Sec-WebSocket-Accept: " + accept_value(self.header("sec-websocket-key"))]
        lines += [f"{n}: {v}" for n, v in extra_headers]
        self.send(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        self.start_recording()

    def start_recording(self):
        self._reader = threading.Thread(target=self._read_frames, daemon=True)
        self._reader.start()

    # -- sending --
    def send(self, data: bytes):
        self.sock.sendall(data)

    def stream(self, chunks):
        """Sends chunk after chunk until they run out or the client goes away; returns the bytes sent."""
        sent = 0
        try:
            for chunk in chunks:
                self.sock.sendall(chunk)
                sent += len(chunk)
        except OSError:
            pass
        return sent

    def send_frame(self, opcode, payload=b"", **kwargs):
        self.send(frame(opcode, payload, **kwargs))

    def send_json(self, value):
        self.send_frame(OP_TEXT, json.dumps(value, separators=(",", ":")))

    # -- the tunnel protocol --
    def receive_create(self, timeout=10):
        text = self.next_message(timeout)
        self.create = json.loads(text)["CreateTunnel"]
        return self.create

    def created(self, tunnel_id=None):
        self.tunnel_id = tunnel_id or str(uuid.uuid4())
        c = self.create
        self.send_json({"TunnelCreated": {
            "id": self.tunnel_id, "tunnel_type": c["tunnel_type"], "local_port": c["local_port"],
            "subdomain": c["subdomain"], "auth_token": c["auth_token"], "created_at": "2024-05-01T12:00:00Z"}})
        return self.tunnel_id

    def send_request(self, method="GET", path="/", headers=(), body=b""):
        rid = str(uuid.uuid4())
        self.send_json({"HttpRequest": {"request_id": rid, "method": method, "path": path,
                                        "headers": [list(h) for h in headers], "body": list(body)}})
        return rid

    def wait_response(self, rid, timeout=10):
        with self._changed:
            if not self._changed.wait_for(lambda: rid in self.responses or self.closed.is_set(), timeout):
                raise TimeoutError("no response for " + rid)
            if rid not in self.responses:
                raise ConnectionError("the client left without answering " + rid)
            p = self.responses[rid]
        return {"status": p["status"], "headers": [tuple(h) for h in p["headers"]], "body": bytes(p["body"])}

    # -- what the client sent --
    def next_message(self, timeout=10):
        try:
            return self.messages.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError("no message from the client") from None

    def close_frame(self, timeout=10):
        """The client's close frame (waits for it); None when none came in time."""
        with self._changed:
            self._changed.wait_for(lambda: self._first_close() is not None or self.closed.is_set(), timeout)
            return self._first_close()

    def _first_close(self):
        return next((f for f in self.frames if f.opcode == OP_CLOSE), None)

    def wait_closed(self, timeout=10):
        return self.closed.wait(timeout)

    def _recv_exact(self, n):
        while len(self._buf) < n:
            data = self.sock.recv(max(65536, n - len(self._buf)))
            if not data:
                raise EOFError
            self._buf += data
        out = bytes(self._buf[:n])
        del self._buf[:n]
        return out

    def _read_frames(self):
        pieces = []
        try:
            while True:
                b0, b1 = self._recv_exact(2)
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack("!H", self._recv_exact(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", self._recv_exact(8))[0]
                mask = self._recv_exact(4) if b1 & 0x80 else None
                payload = self._recv_exact(n)
                if mask:
                    payload = xor_mask(payload, mask)
                f = Frame(bool(b0 & 0x80), (b0 >> 4) & 7, b0 & 0xF, payload, mask is not None)
                with self._changed:
                    self.frames.append(f)
                    self._changed.notify_all()
                if f.opcode in (OP_TEXT, OP_BINARY, OP_CONT):
                    pieces.append(f)
                    if f.fin:
                        data = b"".join(p.payload for p in pieces)
                        text_message = pieces[0].opcode == OP_TEXT
                        pieces = []
                        if text_message:
                            self._on_text(data.decode("utf-8", "replace"))
        except (EOFError, OSError):
            pass
        finally:
            with self._changed:
                self.closed.set()
                self._changed.notify_all()

    def _on_text(self, text):
        try:
            payload = json.loads(text).get("HttpResponse")
        except (ValueError, AttributeError):
            payload = None
        if isinstance(payload, dict) and "request_id" in payload:
            with self._changed:
                self.responses[payload["request_id"]] = payload
                self._changed.notify_all()
        self.messages.put(text)


class RawWsServer:
    """Listens on loopback; runs handler(connection) on a thread for each connection. When the handler
    returns, the connection stays open (and silent) until the server stops."""

    def __init__(self, handler):
        self.handler = handler
        self.connections = []
        self.errors = []
        self._stopping = False
        self._added = threading.Condition()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.url = f"ws://127.0.0.1:{self.port}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = RawConnection(sock)
            with self._added:
                self.connections.append(conn)
                self._added.notify_all()
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            self.handler(conn)
        except Exception as e:  # noqa: BLE001 (reported to the test)
            if not self._stopping:
                self.errors.append(repr(e))

    def connection(self, index=-1, timeout=10):
        with self._added:
            self._added.wait_for(lambda: len(self.connections) > (index if index >= 0 else -index - 1), timeout)
            return self.connections[index]

    def stop(self):
        self._stopping = True
        self.listener.close()
        for c in self.connections:
            try:
                c.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.sock.close()


def registering(then=None, extra_headers=(), created=True):
    """A handler: the 101 answer (with any extra headers), CreateTunnel read, TunnelCreated sent (when
    `created`), then then(connection)."""
    def handler(conn):
        conn.accept(extra_headers)
        conn.receive_create()
        if created:
            conn.created()
        if then is not None:
            then(conn)
    return handler


def answering(data=b"", chunks=None):
    """A handler that reads the opening handshake and answers it with raw bytes (then the chunks)."""
    def handler(conn):
        conn.read_request()
        conn.send(data)
        if chunks is not None:
            conn.stream(chunks())
    return handler


OK_RESPONSE = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"


class RawHttpService:
    """Answers each connection with routes[path]: bytes, or a callable giving an iterable of chunks
    that are sent until the client goes away. Other paths get OK_RESPONSE. The connection is closed
    after the answer."""

    def __init__(self, routes=None):
        self.routes = dict(routes or {})
        self.connections = 0
        self.requests = []  # (method, path, [(name, value)] as sent)
        self.sent = {}  # path -> bytes sent for the last request on it
        self._socks = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            self._socks.append(sock)
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        try:
            buf = b""
            while b"\r\n\r\n" not in buf:
                data = sock.recv(65536)
                if not data:
                    return
                buf += data
            head, rest = buf.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            method, path, _ = lines[0].split(" ", 2)
            headers = [(n.strip(), v.strip()) for n, _, v in (line.partition(":") for line in lines[1:])]
            length = next((int(v) for n, v in headers if n.lower() == "content-length"), 0)
            while len(rest) < length:
                data = sock.recv(65536)
                if not data:
                    return
                rest += data
            self.requests.append((method, path, headers))
            answer = self.routes.get(path, OK_RESPONSE)
            chunks = [answer] if isinstance(answer, bytes) else answer()
            sent = 0
            for chunk in chunks:
                sock.sendall(chunk)
                sent += len(chunk)
                self.sent[path] = sent
        except OSError:
            pass  # the client went away
        finally:
            try:
                sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            sock.close()

    def stop(self):
        self.listener.close()
        for s in self._socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
