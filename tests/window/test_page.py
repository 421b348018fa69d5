"""The real page in the real window, driven by WebDriver through the automation build: the embedded
assets byte for byte, every command answered as the headless bridge answers it, calls from any other
origin refused, the window never leaving the embedded origin, the content-security policy enforced, and
answers that arrive after the page went away."""
import base64
import hashlib
import os
import socket
import threading
import time

import pytest

from conftest import BUILD_DIR, ORIGIN, PAGE, UI_DIST, recorded_app, wait_until

ASSETS = {
    "/index.html": "text/html",
    "/assets/index-Bi310LIb.js": "text/javascript",
    "/assets/index-CCgmcvU-.css": "text/css",
    "/favicon.svg": "image/svg+xml",
    "/assets/inter-latin-wght-normal.woff2": "font/woff2",
    "/assets/inter-latin-ext-wght-normal.woff2": "font/woff2",
    "/assets/jetbrains-mono-latin-wght-normal.woff2": "font/woff2",
    "/assets/jetbrains-mono-latin-ext-wght-normal.woff2": "font/woff2",
}

FETCH = """
const [paths, done] = arguments;
Promise.all(paths.map(async (path) => {
  const r = await fetch(path);
  const bytes = new Uint8Array(await r.arrayBuffer());
  let text = "";
  for (const b of bytes) text += String.fromCharCode(b);
  return {path, status: r.status, type: r.headers.get("content-type"), csp: r.headers.get("content-security-policy"),
          body: btoa(text)};
})).then(done, (e) => done(String(e)));
"""


def test_page_is_the_embedded_index(page):
    d = page.driver
    assert d.current_url == PAGE
    assert d.capabilities["browserName"] == "tulvex"
    assert d.execute_script("return [location.origin, isSecureContext]") == [ORIGIN, True]
    # The UI's script ran: it rendered into #app and asked the backend for the tunnels.
    wait_until(lambda: d.execute_script("return document.getElementById('app').childElementCount") > 0,
               what="the UI to render")
    assert len(d.window_handles) == 1


LOAD_FONTS = """
const done = arguments[arguments.length - 1];
Promise.all(['14px "Inter Variable"', '14px "JetBrains Mono Variable"'].map((f) => document.fonts.load(f, 'Az')))
  .then((faces) => done([faces.map((f) => f.map((x) => x.status)), getComputedStyle(document.body).fontFamily]),
        (e) => done(String(e)));
"""


def test_the_page_draws_in_its_own_fonts(page):
    """The typefaces come from the executable, so the window looks the same whatever the desktop has."""
    faces, family = page.driver.execute_async_script(LOAD_FONTS)
    assert faces == [["loaded"], ["loaded"]]
    assert family.split(",")[0].strip() == '"Inter Variable"'


def test_every_asset_is_served_byte_for_byte_and_unknown_paths_get_404(page):
    answers = page.run(FETCH, list(ASSETS) + ["/nope", "/assets/index.js", "/index.html/", "/INDEX.HTML", "/"])
    assert isinstance(answers, list), answers
    for a in answers:
        assert a["csp"] and "default-src 'self'" in a["csp"], a["path"]
        if a["path"] in ASSETS:
            with open(os.path.join(UI_DIST, a["path"].lstrip("/")), "rb") as f:
                expected = f.read()
            assert a["status"] == 200, a["path"]
            assert a["type"] == ASSETS[a["path"]], a["path"]
            body = base64.b64decode(a["body"])
            assert hashlib.sha256(body).hexdigest() == hashlib.sha256(expected).hexdigest(), a["path"]
        else:
            assert a["status"] == 404, a["path"]
            assert base64.b64decode(a["body"]) == b"Not Found"
    # The UI build emitted exactly these files: nothing was left out of the table.
    built = {os.path.relpath(os.path.join(root, f), UI_DIST) for root, _, files in os.walk(UI_DIST) for f in files}
    assert {"/" + p for p in built} == set(ASSETS)


def silent_server():
    """A TCP listener that accepts connections and never answers them."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    return s


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def test_every_command_answers_as_the_headless_bridge(page, bridge):
    port = closed_port()
    calls = [
        ("get_tunnels", {}),
        ("get_tunnels", None),  # no arguments at all
        ("get_server_config", {}),
        ("save_server_config", {"url": "ws://tunnel.example:8080", "authToken": ""}),
        ("get_server_config", {}),
        ("save_server_config", {"url": "wss://ü.example/\u2028\"q\"", "authToken": "t\\ok\u0000en"}),
        ("get_server_config", {"unused": [1, 2.5, None]}),
        ("save_server_config", {"url": 5, "authToken": ""}),
        ("save_server_config", {"url": "x"}),
        ("get_tunnel_stats", {"tunnelId": "00000000-0000-0000-0000-000000000000"}),
        ("get_tunnel_stats", {}),
        ("get_tunnel_stats", {"tunnelId": None}),
        ("close_tunnel", {"tunnelId": "nope"}),
        ("close_tunnel", {"tunnelId": 1.5}),
        ("create_tunnel", {"protocol": "http", "localPort": 70000, "subdomain": "", "serverUrl": "ws://x", "authToken": ""}),
        ("create_tunnel", {"protocol": "http", "localPort": 3000, "subdomain": "a", "serverUrl": f"ws://127.0.0.1:{port}",
                           "authToken": ""}),
        ("create_tunnel", {"protocol": "http", "localPort": 3000, "subdomain": "a", "serverUrl": "not a url",
                           "authToken": ""}),
        ("get_tunnels", {}),
        ("get_tunnel_requests", {"tunnelId": "nope", "after": None}),
        ("get_tunnel_requests", {"tunnelId": "nope", "after": "1"}),
        ("get_tunnel_request", {"tunnelId": "nope"}),
        ("replay_request", {"tunnelId": "nope", "seq": 1}),
        ("replay_request", {"tunnelId": "nope", "seq": 1, "edited": {"method": "GET"}}),
        ("clear_tunnel_requests", {"tunnelId": "nope"}),
        ("clear_tunnel_requests", {}),
        ("Get_Tunnels", {}),
        ("no_such_command", {"a": 1}),
        ("", {}),
    ]
    rejected = 0
    for name, args in calls:
        in_page = page.call(name, args)
        expected = bridge.call(name, args)
        assert {"ok": in_page["ok"], "value": in_page["value"]} == expected, (name, args)
        if not in_page["ok"]:
            rejected += 1
            assert isinstance(in_page["value"], str)
            assert in_page["error_object"], "WebKit rejects with an Error carrying the text"
    assert rejected >= 10


def test_malformed_calls_are_rejected_with_a_text(page):
    for message in ["'get_tunnels'", "{args: {}}", "{name: 42}", "null"]:
        r = page.run("const done = arguments[0]; window.webkit.messageHandlers.ipc.postMessage(" + message + ")"
                     ".then(v => done({ok: true, v}), e => done({ok: false, v: e.message}))")
        assert r == {"ok": False, "v": "Invalid command call: expected {name, args} with a string name"}, message


def test_a_call_from_another_origin_is_refused_and_not_run(page):
    d = page.driver
    d.get("data:text/html,<title>elsewhere</title><p>not the app</p>")
    assert d.title == "elsewhere"
    r = page.call("save_server_config", {"url": "ws://attacker.example", "authToken": "stolen"})
    assert r == {"ok": False, "value": "Command save_server_config refused: only the application's own page may call commands",
                 "error_object": True}
    assert page.call("get_tunnels", {})["ok"] is False
    d.get(PAGE)
    assert d.current_url == PAGE
    # The refused call never reached the backend.
    assert page.call("get_server_config", {}) == {"ok": True, "value": None}


def test_the_window_never_leaves_the_embedded_origin(page, elsewhere):
    d = page.driver
    target = elsewhere.url + "/page"
    # Navigation by script, to another origin and to another host of the app's own scheme.
    for url in [target, "app://other/index.html", "file:///etc/hostname"]:
        d.execute_script("location.href = arguments[0]", url)
        time.sleep(0.5)
        assert d.current_url == PAGE, url
    # New windows, by script and by a real click on a link (a user gesture).
    assert d.execute_script("return window.open(arguments[0])", target) is None
    d.execute_script("""
      for (const [id, target] of [['ext-new', '_blank'], ['ext-same', '']]) {
        const a = document.createElement('a');
        a.id = id; a.href = arguments[0]; a.target = target; a.textContent = id;
        a.style.position = 'fixed'; a.style.top = (id === 'ext-new' ? 10 : 40) + 'px'; a.style.left = '300px';
        a.style.zIndex = 1000; a.style.background = 'white';
        document.body.appendChild(a);
      }""", target)
    for link in ["ext-new", "ext-same"]:
        d.find_element("id", link).click()
        time.sleep(0.5)
        assert d.current_url == PAGE
        assert len(d.window_handles) == 1
    assert elsewhere.hits == []
    # The page is still the app and still answers.
    assert page.call("get_tunnels", {}) == {"ok": True, "value": []}


def test_the_content_security_policy_blocks_foreign_and_inline_content(page, elsewhere):
    r = page.run("""
const [base, done] = arguments;
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective.split(' ')[0]));
const out = {};
const s = document.createElement('script');
s.textContent = 'window.__inline = 1';
document.head.appendChild(s);
out.inline_script = window.__inline === 1;
try { eval('1'); out.eval = true; } catch (e) { out.eval = false; }
const st = document.createElement('style');
st.textContent = 'body { outline: 7px solid red }';
document.head.appendChild(st);
const img = new Image();
const imgDone = new Promise((res) => { img.onload = () => res('loaded'); img.onerror = () => res('blocked'); });
img.src = base + '/image.png';
const frame = document.createElement('iframe');
frame.src = base + '/frame';
document.body.appendChild(frame);
fetch(base + '/fetch').then(() => 'fetched', () => 'blocked').then(async (f) => {
  out.fetch = f;
  out.img = await imgDone;
  await new Promise((res) => setTimeout(res, 500));
  out.style_applied = getComputedStyle(document.body).outlineWidth === '7px';
  out.violations = [...new Set(violations)].sort();
  done(out);
});
""", elsewhere.url)
    assert r["inline_script"] is False
    assert r["eval"] is False
    assert r["style_applied"] is False
    assert r["fetch"] == "blocked"
    assert r["img"] == "blocked"
    # WebKit names the effective directive ("script-src-elem", "style-src-elem", ...).
    assert {v.split("-")[0] for v in r["violations"]} >= {"script", "style", "img", "connect", "frame"}, r["violations"]
    assert elsewhere.hits == []


def test_answers_racing_a_reload_are_dropped_safely(page):
    d = page.driver
    for _ in range(3):
        # Hundreds of calls, then the page reloads at once: their answers reach a page that is gone.
        d.execute_script("""
          for (let i = 0; i < 300; i++)
            window.webkit.messageHandlers.ipc.postMessage({name: i % 2 ? 'get_tunnels' : 'get_tunnel_stats',
                                                          args: {tunnelId: 'x' + i}});
          location.reload();
        """)
        time.sleep(0.3)
        wait_until(lambda: d.execute_script("return document.readyState") == "complete", what="the reload")
    assert page.call("get_server_config", {}) == {"ok": True, "value": None}
    assert len(d.window_handles) == 1


def test_answers_after_the_page_went_away_are_dropped_safely(page):
    d = page.driver
    server = silent_server()
    port = server.getsockname()[1]
    accepted = []
    stop = threading.Event()

    def accept():
        server.settimeout(0.2)
        while not stop.is_set():
            try:
                accepted.append(server.accept()[0])
            except OSError:
                pass

    t = threading.Thread(target=accept, daemon=True)
    t.start()
    try:
        # Calls that stay pending: the server takes the connection and never answers the handshake.
        n = 8
        d.execute_script("""
          window.__pending = [];
          for (let i = 0; i < arguments[1]; i++)
            window.__pending.push(window.webkit.messageHandlers.ipc.postMessage({name: 'create_tunnel', args: {
              protocol: 'http', localPort: 3000, subdomain: 's' + i, serverUrl: arguments[0], authToken: ''}}));
        """, f"ws://127.0.0.1:{port}", n)
        try:
            wait_until(lambda: len(accepted) == n, timeout=10, what="the pending connections")
        except AssertionError:
            settled = page.run("const done = arguments[0]; Promise.allSettled(window.__pending).then("
                               "r => done(r.map(x => x.reason ? x.reason.message : 'resolved')))")
            if any("not available" in str(x) for x in settled):
                pytest.skip("create_tunnel does not connect to a server in this build")
            raise
        d.refresh()  # the page that made the calls goes away
        wait_until(lambda: d.execute_script("return document.readyState") == "complete", what="the reload")
        for c in accepted:  # now every call fails and its answer goes to a page that no longer exists
            c.close()
        time.sleep(1.0)
        # The app is alive, the new page works, and nothing was registered.
        assert page.call("get_tunnels", {}) == {"ok": True, "value": []}
        assert len(d.window_handles) == 1
    finally:
        stop.set()
        t.join()
        server.close()


def test_screenshot_of_the_window(page):
    d = page.driver
    wait_until(lambda: d.execute_script("return document.getElementById('app').childElementCount") > 0,
               what="the UI to render")
    time.sleep(0.5)
    path = os.path.join(BUILD_DIR, "window-test-webdriver.png")
    assert d.save_screenshot(path)
    with open(path, "rb") as f:
        png = f.read()
    assert png.startswith(b"\x89PNG")
    # 1000x700 viewport: width and height from the PNG header.
    assert (int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")) == (1000, 700)


def test_closing_the_window_with_answers_in_flight_ends_the_app_cleanly(display, tmpdir_path):
    with recorded_app(tmpdir_path) as app:
        app.driver.execute_script("""
          for (let i = 0; i < 300; i++)
            window.webkit.messageHandlers.ipc.postMessage({name: 'save_server_config', args: {url: 'u' + i, authToken: ''}});
          setTimeout(() => window.close(), 0);
        """)
        assert app.wait_exit() == 0
    log = app.stderr()
    assert "CRITICAL" not in log and "error" not in log.lower(), log


def test_real_clicks_and_typing_reach_the_backend(page):
    # Native WebDriver input on the real page: the settings form saves through the command bridge.
    d = page.driver
    d.find_element("id", "nav-settings").click()
    url, token = d.find_element("id", "server-url"), d.find_element("id", "auth-token")
    url.clear()
    url.send_keys("ws://typed.example:9000")
    token.clear()
    token.send_keys("s3cret token")
    d.find_element("id", "save-config").click()
    wait_until(lambda: page.call("get_server_config", {})["value"] is not None, what="the settings to be saved")
    assert page.call("get_server_config", {}) == {
        "ok": True, "value": {"url": "ws://typed.example:9000", "auth_token": "s3cret token"}}
    assert d.current_url == PAGE  # the form did not navigate
