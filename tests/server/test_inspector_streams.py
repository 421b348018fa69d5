"""The inspector on a streams tunnel, end to end: tulvex-bridge with tulvex-server --streams and a real
WebSocket service. An open WebSocket is listed while it is open, with its messages each way; "Send again"
on a visitor's message reaches the local service once, and the visitor gets only the service's answer. An
open event stream lists its events as they come."""
import asyncio
import base64
import http.server
import socket
import threading
import time

import websockets

from peers import run
from test_end_to_end import Bridge, create


def eventually(check, seconds=10):
    """Calls `check` until it gives something true, and gives that."""
    end = time.monotonic() + seconds
    while True:
        got = check()
        if got or time.monotonic() > end:
            return got
        time.sleep(0.1)


def test_an_open_websocket_shows_its_messages_and_sends_one_again_to_the_service(start):
    loop = asyncio.new_event_loop()
    ready = threading.Event()
    holder = {}
    received = []

    async def reply(ws, path=None):
        async for message in ws:
            received.append(message)
            await ws.send("echo:" + message)

    def serve():
        asyncio.set_event_loop(loop)
        holder["server"] = loop.run_until_complete(websockets.serve(reply, "127.0.0.1", 0))
        ready.set()
        loop.run_forever()
    threading.Thread(target=serve, daemon=True).start()
    assert ready.wait(5)
    port = holder["server"].sockets[0].getsockname()[1]
    bridge = Bridge()
    try:
        server = start("--streams")
        ok, info = create(bridge, server, port, "chat")
        assert ok, info
        tunnel_id = info["id"]

        def listed():
            ok, exchanges = bridge.call("get_tunnel_requests", {"tunnelId": tunnel_id, "after": None})
            assert ok, exchanges
            return [x for x in exchanges if x["kind"] == "websocket"]

        def messages(seq):
            ok, items = bridge.call("get_tunnel_messages", {"tunnelId": tunnel_id, "seq": seq, "after": None})
            assert ok, items
            return [(i["from"], i["type"], base64.b64decode(i["data"]).decode()) for i in items]

        async def talk():
            async with websockets.connect(f"ws://chat.localhost:{server.http_port}/room", host="127.0.0.1",
                                          port=server.http_port) as ws:
                await ws.send("hello")
                assert await asyncio.wait_for(ws.recv(), 10) == "echo:hello"
                # Listed while open, with its messages each way (compressed on the wire by default).
                open_now = await asyncio.to_thread(eventually, lambda: [x for x in listed() if x.get("open")])
                assert len(open_now) == 1, listed()
                seq = open_now[0]["seq"]
                assert open_now[0]["status"] == 101 and open_now[0]["path"] == "/room"
                wanted = [("visitor", "text", "hello"), ("service", "text", "echo:hello")]
                assert await asyncio.to_thread(eventually, lambda: messages(seq) == wanted), messages(seq)

                ok, items = await asyncio.to_thread(
                    bridge.call, "get_tunnel_messages", {"tunnelId": tunnel_id, "seq": seq, "after": None})
                hello = items[0]["index"]
                ok, err = await asyncio.to_thread(
                    bridge.call, "resend_ws_message", {"tunnelId": tunnel_id, "seq": seq, "index": items[1]["index"]})
                assert (ok, err) == (False, f"Cannot send message {items[1]['index']} again: only text and binary "
                                            "messages from the public side are sent again")
                ok, err = await asyncio.to_thread(
                    bridge.call, "resend_ws_message", {"tunnelId": tunnel_id, "seq": seq, "index": hello})
                assert ok, err
                # The service gets it once more and answers as it does: that answer is what the visitor sees.
                assert await asyncio.wait_for(ws.recv(), 10) == "echo:hello"
                await asyncio.sleep(0.5)
                assert received == ["hello", "hello"]
                await ws.send("bye")
                assert await asyncio.wait_for(ws.recv(), 10) == "echo:bye"
                return seq
        seq = run(talk())
        assert received == ["hello", "hello", "bye"]

        ended = eventually(lambda: [x for x in listed() if x["seq"] == seq and not x.get("open")])
        assert ended and ended[0]["end"] in ("completed", "reset by the public client"), ended
        ok, err = bridge.call("resend_ws_message", {"tunnelId": tunnel_id, "seq": seq, "index": 1})
        assert (ok, err) == (False, "Cannot send message 1 again: its connection has ended")
    finally:
        bridge.close()
        loop.call_soon_threadsafe(loop.stop)


def test_an_open_event_stream_shows_its_events_as_they_come(start):
    """A Server-Sent Events answer through a streams tunnel: each event is listed while the answer is
    still open, and the exchange ends as completed when the service ends it."""
    release = threading.Event()

    class Events(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()

            def chunk(text):
                data = text.encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
            chunk("id: 1\nevent: price\ndata: one\n\n")
            release.wait(20)
            chunk("data: two\ndata: lines\n\n")
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()

        def log_message(self, *args):
            pass

    service = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Events)
    threading.Thread(target=service.serve_forever, daemon=True).start()
    bridge = Bridge()
    visitor = None
    try:
        server = start("--streams")
        ok, info = create(bridge, server, service.server_address[1], "feed")
        assert ok, info
        tunnel_id = info["id"]

        def events(seq):
            ok, items = bridge.call("get_tunnel_messages", {"tunnelId": tunnel_id, "seq": seq, "after": None})
            assert ok, items
            return [(i["type"], i["id"], i["event"], base64.b64decode(i["data"]).decode()) for i in items]

        def exchange(open_now):
            ok, exchanges = bridge.call("get_tunnel_requests", {"tunnelId": tunnel_id, "after": None})
            assert ok, exchanges
            return [x for x in exchanges if x["path"] == "/prices" and bool(x.get("open")) == open_now]

        visitor = socket.create_connection(("127.0.0.1", server.http_port), timeout=20)
        visitor.sendall(f"GET /prices HTTP/1.1\r\nHost: feed.localhost:{server.http_port}\r\n\r\n".encode())
        opened = eventually(lambda: [x for x in exchange(True) if x["status"] == 200])  # past "pending"
        assert opened, exchange(True)
        seq = opened[0]["seq"]
        first = [("event", "1", "price", "one")]
        assert eventually(lambda: events(seq) == first), events(seq)
        release.set()
        assert eventually(lambda: exchange(False)), exchange(True)
        assert exchange(False)[0]["end"] == "completed"
        # As a browser reads it: the last id stands, and an event without a name is a "message".
        assert events(seq) == first + [("event", "1", "message", "two\nlines")]
    finally:
        release.set()
        if visitor:
            visitor.close()
        bridge.close()
        service.shutdown()
