#!/usr/bin/python3
"""CPU of the window at rest: the app (backend) and its web processes, five tunnels open, the Tunnels view
shown, nothing happening.

Starts a private Xvfb display, a tulvex-server and a local HTTP service on loopback, and
build/tulvex-automation under WebKitWebDriver; registers five tunnels through the page's bridge, waits
for the page to settle, then reads /proc over SECONDS and prints the share of one core used by the app
and every process it started (the web and network processes), in all and by process. The goal is under
1 % of a core.

It then puts back what the page did before it learnt to rest (an endless pulse on the sidebar's dot and
a reload of the list every second, added by script) and measures again, for comparison.

    bench/window_idle.py [BUILD_DIR] [SECONDS]     # default build/, 60 s
"""
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(here, "..", "tests", "window"), os.path.join(here, "..", "tests", "server")]
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build"))
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
os.environ["TULVEX_BUILD_DIR"] = build
os.environ.setdefault("TULVEX_SERVER", os.path.join(build, "tulvex-server"))

from cputime import busy_share, descendants, name_of  # noqa: E402
from peers import Server  # noqa: E402
from selenium import webdriver  # noqa: E402
from selenium.webdriver.webkitgtk.options import Options  # noqa: E402

CALL = """
const [name, args, done] = arguments;
window.webkit.messageHandlers.ipc.postMessage({name, args}).then((v) => done({ok: true, v}), (e) => done({ok: false, v: String(e)}));
"""

# What the page did before: the dot pulsed for ever and the list was fetched every second.
RESTLESS = """
const dot = document.querySelector('[data-testid=tunnel-health] span');
dot.style.animation = 'pulse-brief 2s cubic-bezier(0.4, 0, 0.6, 1) infinite';
window.setInterval(() => window.webkit.messageHandlers.ipc.postMessage({name: 'get_tunnels', args: {}}), 1000);
"""


class Quiet(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


def report(title, total, shares):
    print(f"{title}: {100 * total:.2f} % of a core over {seconds:.0f} s")
    for name, share in sorted(shares.items(), key=lambda kv: -kv[1]):
        print(f"  {100 * share:6.2f} %  {name}")
    sys.stdout.flush()


def main():
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        display = ":" + f.readline().strip()
    config = tempfile.mkdtemp(prefix="tulvex-bench-idle-")
    os.environ.update(DISPLAY=display, WEBKIT_DISABLE_DMABUF_RENDERER="1", XDG_CONFIG_HOME=config)
    os.environ.pop("WAYLAND_DISPLAY", None)
    service = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=service.serve_forever, daemon=True).start()
    server = Server(domain="tulvex.dev")
    driver = None
    try:
        opts = Options()
        opts.binary_location = os.path.join(build, "tulvex-automation")
        opts.set_capability("browserName", "tulvex")
        driver = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=opts)
        driver.set_script_timeout(60)
        while driver.execute_script("return document.readyState") != "complete":
            time.sleep(0.1)
        for i in range(5):
            r = driver.execute_async_script(CALL, "create_tunnel", {
                "protocol": "http", "localPort": service.server_address[1], "subdomain": f"idle{i}",
                "serverUrl": server.url, "authToken": ""})
            assert r["ok"], r
        deadline = time.monotonic() + 60
        while driver.execute_script("return document.querySelectorAll('[data-testid=tunnel-card]').length") != 5:
            assert time.monotonic() < deadline, "the five cards did not show"
            time.sleep(0.2)
        app = [p for p in descendants(driver.service.process.pid) if name_of(p).startswith("tulvex-automat")][0]
        time.sleep(15)  # the dot's last pulse ends and the reloads have slowed down
        report("at rest", *busy_share(app, seconds))
        driver.execute_script(RESTLESS)
        time.sleep(3)
        report("with the endless pulse and a reload every second put back", *busy_share(app, seconds))
    finally:
        if driver:
            driver.quit()
        service.shutdown()
        server.stop()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(config, ignore_errors=True)


main()
