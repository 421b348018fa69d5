"""Inspector benchmark in the real window: the automation build under Xvfb and WebKitWebDriver, a
scripted tunnel server and a real local HTTP service; public requests with 1 MiB bodies (HTML, JSON,
form fields, binary) answered with 1 MiB, then each selected ROUNDS times (alternating with a small
exchange) and timed in the page from the click to the frame after both body views are in it.

    bench/inspector/detail_paint_window.sh [ROUNDS]
"""
import os
import statistics
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "integration"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "window"))  # its conftest first

from conftest import display, page, wait_until  # noqa: E402,F401 (pytest fixtures)
from peer_fixtures import servers, service  # noqa: E402,F401 (pytest fixtures)
from test_e2e import DOMAIN, configure, create, text_of, wait_text  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "9"))
MIB = 1 << 20

SELECT = """
const [seq, done] = arguments;
const row = document.querySelector(`[data-testid=exchange-row][data-seq="${seq}"]`);
const path = row.querySelector('[data-testid=exchange-path]').textContent;
const start = performance.now();
const check = () => {
  const ready = document.querySelector('[data-testid=detail-path]')?.textContent === path &&
    document.querySelector('[data-testid=request-body]') && document.querySelector('[data-testid=response-body]');
  if (ready) requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - start)));
  else requestAnimationFrame(check);
};
row.click();
requestAnimationFrame(check);
"""


def bodies():
    html = b"".join(b'<div class="row"><a href="/p/%d">Item %d</a> lorem ipsum dolor sit amet</div>\n' % (i, i)
                    for i in range(20000))[:MIB]
    json_ = (b"[" + b",".join(b'{"id":%d,"name":"item %d","tags":["a","b"],"ok":true}' % (i, i)
                              for i in range(30000)))[:MIB]
    form = b"&".join(b"field%d=value+%d+%%26+more" % (i, i) for i in range(60000))[:MIB]
    binary = bytes((i * 2654435761 >> 24) & 0xFF for i in range(MIB))
    return [("html", "text/html", html), ("json", "application/json", json_),
            ("form", "application/x-www-form-urlencoded", form), ("binary", "application/octet-stream", binary)]


def test_selecting_exchanges_with_1_mib_bodies(page, servers, service):
    d = page.driver
    d.set_script_timeout(120)
    server = servers()
    configure(d, server.url, "")
    create(d, "http", service.port, "bench")
    wait_text(d, "[data-testid=success-message]", f"Tunnel created! bench.{DOMAIN}")
    wait_until(lambda: text_of(d, "[data-testid=inspect-tunnel]") == "Requests", what="the Requests button")
    d.find_element("css selector", "[data-testid=inspect-tunnel]").click()

    def send(path, body=None, content_type=None):
        headers = {"Host": f"bench.{DOMAIN}"}
        if content_type:
            headers["Content-Type"] = content_type
        req = urllib.request.Request(f"http://127.0.0.1:{server.http_port}{path}", data=body,
                                     method="POST" if body is not None else "GET", headers=headers)
        with urllib.request.urlopen(req, timeout=60) as r:
            r.read()

    send("/size/2")
    kinds = bodies()
    for name, content_type, body in kinds:
        send(f"/size/{MIB}?{name}", body, content_type)
    count = 1 + len(kinds)
    wait_until(lambda: d.execute_script("return document.querySelectorAll('[data-testid=exchange-row]').length")
               == count, timeout=60, what="every exchange listed")

    print(f"\nselecting an exchange with 1 MiB request and response bodies in the window, {ROUNDS} rounds")
    print("kind       median to painted      max")
    for i, (name, _, _) in enumerate(kinds):
        times = []
        for _ in range(ROUNDS):
            d.execute_async_script(SELECT, 1)
            times.append(d.execute_async_script(SELECT, i + 2))
        print(f"{name:<10} {statistics.median(times):10.1f} ms {max(times):10.1f} ms", flush=True)
