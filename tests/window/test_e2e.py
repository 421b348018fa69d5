"""The whole product from the user's seat: the automation build's real window under Xvfb, driven by
WebKitWebDriver with native clicks and typing, against the scripted tunnel server and a real local HTTP
service. The user configures the server, creates tunnels, sends real public requests through them, sees
the figures after a refresh, closes them, and meets a server that refuses. Screenshots of the three views
land in <build>/e2e-screenshots/ and their colours are sampled from the PNGs."""
import io
import math
import os
import re
import shutil
import sys
import time
import urllib.error
import urllib.request

import pytest
from PIL import Image
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from conftest import BUILD_DIR, recorded_app, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "integration"))
from peer_fixtures import servers, service  # noqa: E402,F401 (pytest fixtures)
from tunnel_server import free_port  # noqa: E402

DOMAIN = "tulvex.dev"
SHOTS = os.path.join(BUILD_DIR, "e2e-screenshots")
# Where the tunnels view's screenshot is copied for the README, when set (a path relative to the
# repository's root, normally docs/screenshot.png).
DOCS_SHOT = os.environ.get("TULVEX_DOCS_SCREENSHOT")


# ---- driving the page like a user ----

def el(d, css):
    return d.find_element(By.CSS_SELECTOR, css)


def present(d, css):
    return d.find_elements(By.CSS_SELECTOR, css)


def shown(element):
    """The element's rendered text (innerText: as displayed, upper-case transforms applied). WebKitWebDriver's
    own element text reads empty for text in an ellipsis box (`overflow: hidden`), which the page uses."""
    return element.get_property("innerText").strip()


# Reads of parts that the page re-renders are made in one script, so that they never hold a stale element.
READ_TEXT = "const e = document.querySelector(arguments[0]); return e ? e.innerText.trim() : null;"
READ_IDS = "return [...document.querySelectorAll('[data-testid=tunnel-card]')].map((c) => c.dataset.tunnelId);"
READ_CARD = """
const c = document.querySelector(`[data-testid=tunnel-card][data-tunnel-id='${arguments[0]}']`);
return c && Object.fromEntries(arguments[1].map((k) => [k, c.querySelector(`[data-testid=${k}]`).innerText.trim()]));
"""


def close_card(d, tunnel_id):
    """Closes a tunnel from its card: the cross, then Yes to the question that takes its place."""
    card(d, tunnel_id).find_element(By.CSS_SELECTOR, "[data-testid=close-tunnel]").click()
    wait_until(lambda: card(d, tunnel_id).find_elements(By.CSS_SELECTOR, "[data-testid=confirm-close]"),
               what="the close question")[0].click()


def text_of(d, css):
    return d.execute_script(READ_TEXT, css)


def wait_text(d, css, expected, timeout=30):
    """Waits until the element's rendered text equals `expected` (or matches it, for a pattern)."""
    def ok():
        t = text_of(d, css)
        return t is not None and (expected.fullmatch(t) if isinstance(expected, re.Pattern) else t == expected)
    try:
        wait_until(ok, timeout=timeout, what=f"{css} to read {expected!r}")
    except AssertionError:
        raise AssertionError(f"{css} reads {text_of(d, css)!r}, expected {expected!r}; "
                             f"error box: {text_of(d, '[data-testid=error-message]')!r}") from None
    return text_of(d, css)


def replace_text(d, css, text, shows=None):
    """Clicks into a field, selects what it holds and types over it (or deletes it), all with real key
    events; then the field must show `shows` (by default, the text typed)."""
    field = el(d, css)
    field.click()
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(text if text else Keys.BACKSPACE)
    expected = text if shows is None else shows
    assert field.get_property("value") == expected, (css, field.get_property("value"))


def card(d, tunnel_id):
    return el(d, f"[data-testid=tunnel-card][data-tunnel-id='{tunnel_id}']")


CARD_PARTS = ["status-badge", "protocol-badge", "tunnel-address", "tunnel-traffic", "tunnel-connections",
              "tunnel-started"]


def card_texts(d, tunnel_id):
    return d.execute_script(READ_CARD, tunnel_id, CARD_PARTS)


def card_ids(d):
    return d.execute_script(READ_IDS)


def configure(d, url, token):
    el(d, "#nav-settings").click()
    replace_text(d, "#server-url", url)
    replace_text(d, "#auth-token", token)
    el(d, "#save-config").click()
    wait_text(d, "[data-testid=success-message]", "Server configuration saved!")


def create(d, protocol, port, subdomain):
    """Fills the Create form and submits it with the button; returns nothing, the caller checks the outcome."""
    el(d, "#nav-create").click()
    el(d, f"#protocol-{protocol}").click()
    assert el(d, f"#protocol-{protocol}").get_attribute("aria-checked") == "true"
    replace_text(d, "#local-port", str(port))
    replace_text(d, "#subdomain", subdomain)
    el(d, "#create-submit").click()


def public_request(server, subdomain, path, body=None, method="GET"):
    req = urllib.request.Request(f"http://127.0.0.1:{server.http_port}{path}", data=body, method=method,
                                 headers={"Host": f"{subdomain}.{DOMAIN}"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status, r.read()


def pattern(n):
    """What the local service's /size/N route answers."""
    return (b"0123456789abcdef" * (n // 16 + 1))[:n]


# ---- the journey ----

def test_configure_create_relay_refresh_and_close(page, servers, service):
    d = page.driver
    server = servers()
    wait_text(d, "[data-testid=tunnel-count]", "0 active tunnels")
    assert present(d, "[data-testid=empty-state]")

    # Settings: the test server and a token, saved in the backend.
    configure(d, server.url, "s3cret-token")
    assert el(d, "#nav-settings").get_attribute("aria-current") == "page"
    assert page.call("get_server_config") == {"ok": True, "value": {"url": server.url, "auth_token": "s3cret-token"}}

    # New Tunnel: the sidebar entry clears the message; the server box shows the URL just saved.
    el(d, "#nav-create").click()
    assert not present(d, "[data-testid=success-message]")
    assert text_of(d, "[data-testid=server-box-url]") == server.url
    create(d, "https", service.port, "e2e-app")
    wait_text(d, "[data-testid=success-message]", f"Tunnel created! e2e-app.{DOMAIN}")
    assert present(d, "[data-testid=view-tunnels]")
    assert el(d, "#nav-tunnels").get_attribute("aria-current") == "page"  # the entry follows the view

    first = server.tunnel(0)
    assert first.create == {"tunnel_type": "Https", "local_port": service.port, "subdomain": "e2e-app",
                            "auth_token": "s3cret-token"}
    wait_until(lambda: card_ids(d) == [first.id], what="the new tunnel's card")
    wait_text(d, "[data-testid=tunnel-count]", "1 active tunnel")
    texts = card_texts(d, first.id)
    assert texts["status-badge"] == "active"
    assert texts["protocol-badge"] == "HTTPS"
    assert texts["tunnel-address"] == f"localhost:{service.port}→e2e-app.{DOMAIN}"
    assert texts["tunnel-traffic"] == "0 B in / 0 B out"
    assert texts["tunnel-connections"] == "0 requests"
    assert re.fullmatch(r"Started \d{1,2}:\d\d:\d\d( [AP]M)?", texts["tunnel-started"]), texts["tunnel-started"]

    # Real public requests through the server's public port reach the local service and come back.
    upload = bytes(range(256)) * 6  # 1536 bytes
    assert public_request(server, "e2e-app", "/size/3072", upload, "POST") == (200, pattern(3072))
    assert public_request(server, "e2e-app", "/size/1024?x=1") == (200, pattern(1024))
    assert [(r["method"], r["path"]) for r in service.requests] == [("POST", "/size/3072"), ("GET", "/size/1024?x=1")]
    # The list follows the backend by itself: the figures arrive without Refresh.
    wait_until(lambda: card_texts(d, first.id)["tunnel-traffic"] == "1.5 KB in / 4 KB out", timeout=10,
               what="the figures without Refresh")

    # A second tunnel (tcp, random subdomain, the port kept from the last create) refreshes the list.
    el(d, "#nav-create").click()
    assert el(d, "#subdomain").get_property("value") == ""
    assert el(d, "#local-port").get_property("value") == str(service.port)
    el(d, "#protocol-tcp").click()
    el(d, "#create-submit").click()
    message = wait_text(d, "[data-testid=success-message]", re.compile(r"Tunnel created! tunnel-[0-9a-z]{1,6}\.tulvex\.dev"))
    second = server.tunnel(1)
    random_subdomain = message[len("Tunnel created! "):-len("." + DOMAIN)]
    assert second.create == {"tunnel_type": "Tcp", "local_port": service.port, "subdomain": random_subdomain,
                             "auth_token": "s3cret-token"}
    wait_until(lambda: card_ids(d) == [first.id, second.id], what="both cards, oldest first")
    wait_text(d, "[data-testid=tunnel-count]", "2 active tunnels")
    texts = card_texts(d, first.id)
    assert (texts["tunnel-traffic"], texts["tunnel-connections"]) == ("1.5 KB in / 4 KB out", "2 requests")
    texts = card_texts(d, second.id)
    assert texts["protocol-badge"] == "TCP"
    assert texts["tunnel-address"] == f"localhost:{service.port}→{random_subdomain}.{DOMAIN}"
    assert (texts["tunnel-traffic"], texts["tunnel-connections"]) == ("0 B in / 0 B out", "0 requests")

    # Closing with the card's button: the card goes, the count follows, the server sees the connection end.
    close_card(d, first.id)
    wait_until(lambda: card_ids(d) == [second.id], what="the closed card to go")
    wait_text(d, "[data-testid=tunnel-count]", "1 active tunnel")
    assert first.wait_closed(5), "the server still holds the closed tunnel's connection"
    assert not second.closed.is_set()
    # The second card was refreshed too; the success message stays (a close does not touch messages).
    assert text_of(d, "[data-testid=success-message]") == message

    close_card(d, second.id)
    wait_until(lambda: present(d, "[data-testid=empty-state]"), what="the empty panel")
    wait_text(d, "[data-testid=tunnel-count]", "0 active tunnels")
    assert second.wait_closed(5)
    assert page.call("get_tunnels") == {"ok": True, "value": []}
    # With the tunnel gone, the public side no longer reaches the local service.
    assert len(service.requests) == 2


def test_refused_input_and_failed_creates(page, servers, service):
    d = page.driver
    refusing = servers(script=(("error", "Subdomain 'taken' is already in use"),))
    no_message = "[data-testid=error-message], [data-testid=success-message]"

    # An empty Server URL cannot be saved: the browser's own check stops the submission.
    el(d, "#nav-settings").click()
    replace_text(d, "#server-url", "")
    el(d, "#save-config").click()
    # WebKitGTK shows no validation bubble: the reason is written under the field.
    wait_text(d, "[data-testid=server-url-error]", "Enter the WebSocket URL of your tulvex server")
    assert d.switch_to.active_element.get_attribute("id") == "server-url"
    assert not present(d, no_message)
    assert page.call("get_server_config") == {"ok": True, "value": None}

    # The URL typed in Settings is used by the next create at once, saved or not.
    replace_text(d, "#server-url", refusing.url)
    el(d, "#nav-create").click()
    # Only whole decimal ports from 1 to 65535 reach a server: a cleared field, one above 65535, a
    # negative one, typos, a fraction, an exponent, hexadecimal and a sign are refused, the text staying
    # as typed and the reason under the field.
    for typed in ("", "70000", "-5", "80x", "abc", "12.7", "1e3", "0x10", "+80"):
        replace_text(d, "#local-port", typed)
        el(d, "#create-submit").click()
        wait_text(d, "[data-testid=local-port-error]", "Enter a port number from 1 to 65535")
        assert el(d, "#local-port").get_property("value") == typed
    replace_text(d, "#local-port", "1")
    assert not present(d, "[data-testid=local-port-error]")  # an edit clears the reason
    replace_text(d, "#local-port", "12")
    time.sleep(0.3)
    assert refusing.connections == 0
    assert not present(d, no_message)

    # Submitted with Enter from the subdomain field; the server answers Error.
    el(d, "#subdomain").click()
    el(d, "#subdomain").send_keys("taken", Keys.ENTER)
    # The refusal shows beside the field it is about.
    wait_text(d, "[data-testid=subdomain-error]", "Server error: Subdomain 'taken' is already in use")
    assert not present(d, "[data-testid=error-message]")
    assert refusing.tunnel(0).create == {"tunnel_type": "Http", "local_port": 12, "subdomain": "taken", "auth_token": ""}
    assert not present(d, "[data-testid=success-message]")
    assert present(d, "[data-testid=view-create]")
    assert el(d, "#subdomain").get_property("value") == "taken"
    assert text_of(d, "[data-testid=tunnel-count]") == "0 active tunnels"

    # Not a WebSocket URL: refused in Settings and by Create, before any connection.
    el(d, "#server-change").click()
    assert present(d, "[data-testid=view-settings]") and not present(d, "[data-testid=subdomain-error]")
    replace_text(d, "#server-url", "not a url")
    el(d, "#save-config").click()
    wait_text(d, "[data-testid=server-url-error]", "Enter a ws:// or wss:// URL, for example ws://tunnel.example.com:8080")
    el(d, "#nav-create").click()
    assert el(d, "[data-testid=server-dot]").get_attribute("data-state") == "untested"
    el(d, "#create-submit").click()
    wait_text(d, "[data-testid=server-box-error]", "Enter a ws:// or wss:// URL, for example ws://tunnel.example.com:8080")

    # Nobody listens: the connect step's prefix, beside the server box, whose dot turns red.
    el(d, "#server-change").click()
    replace_text(d, "#server-url", f"ws://127.0.0.1:{free_port()}")
    el(d, "#nav-create").click()
    el(d, "#create-submit").click()
    wait_text(d, "[data-testid=server-box-error]", re.compile(r"Failed to connect to server: .+"))
    assert el(d, "[data-testid=server-dot]").get_attribute("data-state") == "failed"

    # Pointing at a server that accepts, the same form goes through; the new submission cleared the error.
    good = servers()
    el(d, "#server-change").click()
    replace_text(d, "#server-url", good.url)
    el(d, "#nav-create").click()
    assert el(d, "#subdomain").get_property("value") == "taken"
    replace_text(d, "#local-port", str(service.port))
    el(d, "#create-submit").click()
    wait_text(d, "[data-testid=success-message]", f"Tunnel created! taken.{DOMAIN}")
    assert not present(d, "[data-testid=error-message]")
    el(d, "#nav-create").click()
    assert el(d, "[data-testid=server-dot]").get_attribute("data-state") == "active"
    el(d, "#nav-tunnels").click()
    wait_text(d, "[data-testid=tunnel-count]", "1 active tunnel")
    assert public_request(good, "taken", "/size/10") == (200, pattern(10))


def test_a_long_list_scrolls_the_main_area_only(page, servers, service):
    d = page.driver
    server = servers()
    configure(d, server.url, "")
    for i in range(6):  # registered directly; the next create through the form brings them on screen
        r = page.call("create_tunnel", {"protocol": "http", "localPort": service.port, "subdomain": f"bulk{i}",
                                        "serverUrl": server.url, "authToken": ""})
        assert r["ok"], r
    create(d, "http", service.port, "seventh")
    wait_text(d, "[data-testid=tunnel-count]", "7 active tunnels")
    main, page_height = d.execute_script(
        "const m = document.querySelector('[data-testid=main]');"
        "return [[m.scrollHeight, m.clientHeight], document.scrollingElement.scrollHeight];")
    assert main[0] > main[1] == 700 and page_height == 700
    # The card at the bottom is out of sight; clicking its close button scrolls the main area, not the page.
    last = card_ids(d)[-1]
    close_card(d, last)
    wait_text(d, "[data-testid=tunnel-count]", "6 active tunnels")
    assert last not in card_ids(d)
    assert d.execute_script("return document.querySelector('[data-testid=main]').scrollTop") > 0
    assert el(d, "[data-testid=sidebar]").rect == {"x": 0, "y": 0, "width": 224, "height": 700}
    count = el(d, "[data-testid=tunnel-count]").rect
    assert count["y"] + count["height"] <= 700


def test_closing_the_window_ends_every_tunnel_without_a_word_to_the_server(display, servers, service, tmpdir_path):
    server = servers()
    with recorded_app(tmpdir_path) as app:
        d = app.driver
        configure(d, server.url, "")
        create(d, "http", service.port, "one")
        create(d, "tcp", service.port, "two")
        wait_text(d, "[data-testid=tunnel-count]", "2 active tunnels")
        tunnels = [server.tunnel(0), server.tunnel(1)]
        d.execute_script("setTimeout(() => window.close(), 0)")
        assert app.wait_exit() == 0
    for t in tunnels:
        assert t.wait_closed(5)
        assert t.ws.close_code == 1006  # the connection dropped: no close frame, no message
        assert t.received == []


# ---- the views against the design ----

def oklch(l, c, h):
    """An OKLCH colour as 8-bit sRGB (clipped to the gamut, as the screen shows it)."""
    a, b = c * math.cos(math.radians(h)), c * math.sin(math.radians(h))
    l_, m_, s_ = (l + 0.3963377774 * a + 0.2158037573 * b, l - 0.1055613458 * a - 0.0638541728 * b,
                  l - 0.0894841775 * a - 1.2914855480 * b)
    lin = (4.0767416621 * l_**3 - 3.3077115913 * m_**3 + 0.2309699292 * s_**3,
           -1.2684380046 * l_**3 + 2.6097574011 * m_**3 - 0.3413193965 * s_**3,
           -0.0041960863 * l_**3 - 0.7034186147 * m_**3 + 1.7076147010 * s_**3)

    def encode(x):
        x = min(max(x, 0.0), 1.0)
        return 12.92 * x if x <= 0.0031308 else 1.055 * x ** (1 / 2.4) - 0.055
    return tuple(round(encode(v) * 255) for v in lin)


PAGE_BG = oklch(0.13, 0.028, 261.692)      # gray-950
PANEL = oklch(0.21, 0.034, 264.665)        # gray-900: sidebar, cards, inputs, neutral boxes
BORDER = oklch(0.278, 0.033, 256.848)      # gray-800
MUTED = oklch(0.373, 0.034, 259.733)       # gray-700: disabled button
TEXT = oklch(0.967, 0.003, 264.542)        # gray-100
ACCENT = oklch(0.765, 0.177, 163.223)      # emerald-400
PRIMARY = oklch(0.696, 0.17, 162.48)       # emerald-500
PRIMARY_HOVER = oklch(0.596, 0.145, 163.225)  # emerald-600
ERROR_TEXT = oklch(0.704, 0.191, 22.216)   # red-400
ERROR_BASE = oklch(0.637, 0.237, 25.331)   # red-500
WARN_TEXT = oklch(0.852, 0.199, 91.936)    # yellow-400
WARN_BASE = oklch(0.795, 0.184, 86.047)    # yellow-500


def over(colour, alpha, background):
    return tuple(round(alpha * c + (1 - alpha) * b) for c, b in zip(colour, background))


def close_to(actual, expected, tolerance=3):
    return all(abs(a - e) <= tolerance for a, e in zip(actual, expected))


# WebKit's automation takes a screenshot at the view's next presentation update, and a page at rest
# (no animation runs for ever any more) has none to give: the command waited until something moved.
# While it is taken, the bottom-right pixel (which no check samples) changes its opacity by a hair every
# frame, so there is always a next one.
FRAMES_ON = """
const e = document.createElement('div');
e.dataset.screenshotFrames = '';
e.style.cssText = 'position:fixed;right:0;bottom:0;width:1px;height:1px;pointer-events:none;z-index:2147483647;'
  + 'background:rgb(3,7,18)';
document.body.append(e);
let odd = false;
const tick = () => {
  if (!e.isConnected) return;
  odd = !odd;
  e.style.opacity = odd ? '0.99' : '1';
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
"""
FRAMES_OFF = "document.querySelectorAll('[data-screenshot-frames]').forEach((e) => e.remove());"


def screenshot_png(d):
    d.execute_script(FRAMES_ON)
    try:
        return d.get_screenshot_as_png()
    finally:
        d.execute_script(FRAMES_OFF)


class Shot:
    """One WebDriver screenshot of the page, saved under SHOTS and sampled in CSS pixels."""

    def __init__(self, d, name):
        png = screenshot_png(d)
        os.makedirs(SHOTS, exist_ok=True)
        with open(os.path.join(SHOTS, name + ".png"), "wb") as f:
            f.write(png)
        self.image = Image.open(io.BytesIO(png)).convert("RGB")
        assert self.image.size == (1000, 700)
        self.name = name

    def at(self, x, y):
        return self.image.getpixel((int(x), int(y)))

    def expect(self, what, x, y, expected, tolerance=3):
        got = self.at(x, y)
        assert close_to(got, expected, tolerance), f"{self.name}: {what} at ({x:.0f},{y:.0f}) is {got}, expected {expected}"

    def ink(self, rect, background):
        """The pixel inside `rect` that differs most from `background`: the full colour of its text or icon."""
        x0, y0 = int(rect["x"]), int(rect["y"])
        box = [self.at(x, y) for x in range(x0, x0 + int(rect["width"])) for y in range(y0, y0 + int(rect["height"]))]
        return max(box, key=lambda p: sum((a - b) ** 2 for a, b in zip(p, background)))

    def expect_ink(self, what, rect, background, expected, tolerance=10):
        got = self.ink(rect, background)
        assert close_to(got, expected, tolerance), f"{self.name}: {what} drawn in {got}, expected {expected}"


def rect(d, css):
    return el(d, css).rect


def inside(r, dx, dy):
    """A point `dx`/`dy` in from the rect's left/top (negative: from its right/bottom)."""
    x = r["x"] + dx if dx >= 0 else r["x"] + r["width"] + dx
    y = r["y"] + dy if dy >= 0 else r["y"] + r["height"] + dy
    return x, y


def check_frame(d, shot, current):
    """What every view shares: page and sidebar backgrounds, the 14rem sidebar and its border, the nav
    states, the product name and the pulsing dot."""
    side = rect(d, "[data-testid=sidebar]")
    assert (side["x"], side["width"], side["height"]) == (0, 224, 700)
    shot.expect("sidebar background", 8, 400, PANEL)
    shot.expect("sidebar right border", 223, 400, BORDER)
    shot.expect("page background right of the sidebar", 224, 400, PAGE_BG)
    shot.expect("page background", 995, 695, PAGE_BG)
    for entry in ("tunnels", "create", "settings"):
        r = rect(d, f"#nav-{entry}")
        if entry == current:
            shot.expect(f"current entry {entry}", *inside(r, -6, r["height"] / 2), over(PRIMARY, 0.10, PANEL))
            shot.expect_ink(f"current entry {entry}'s label", r, over(PRIMARY, 0.10, PANEL), ACCENT)
        else:
            shot.expect(f"entry {entry}", *inside(r, -6, r["height"] / 2), PANEL)
            shot.expect_ink(f"entry {entry}'s label", r, PANEL, oklch(0.707, 0.022, 261.325))
    name = el(d, "[data-testid=product-name]").find_elements(By.TAG_NAME, "span")
    assert [shown(s) for s in name] == ["tul", "vex"]
    shot.expect_ink("'tul'", name[0].rect, PANEL, ACCENT)
    shot.expect_ink("'vex'", name[1].rect, PANEL, TEXT)
    # The dot, in the colour of the worst status, at rest or in its short pulse between full and half
    # opacity: each channel of its centre lies between the two mixes.
    tone = el(d, "[data-testid=tunnel-health]").get_attribute("data-tone")
    colour = {"accent": ACCENT, "error": ERROR_TEXT, "warning": oklch(0.852, 0.199, 91.936),
              "none": oklch(0.446, 0.03, 256.802)}[tone]
    dot = el(d, "[data-testid=sidebar] .pulse-brief").rect
    got = shot.at(dot["x"] + dot["width"] / 2, dot["y"] + dot["height"] / 2)
    half = over(colour, 0.5, PANEL)
    assert all(min(h, c) - 4 <= g <= max(h, c) + 4 for g, h, c in zip(got, half, colour)), \
        f"{tone} dot drawn in {got}, expected between {half} and {colour}"


def test_the_three_views_against_the_design(page, servers, service):
    d = page.driver
    server = servers()
    configure(d, server.url, "")
    create(d, "http", service.port, "web")
    wait_text(d, "[data-testid=success-message]", f"Tunnel created! web.{DOMAIN}")
    web = server.tunnel(0)
    # The server ends the first tunnel; the next create's refresh shows it disconnected.
    web.hang_up()
    wait_until(lambda: page.call("get_tunnel_stats", {"tunnelId": web.id})["value"]["status"] == "disconnected",
               what="the backend to mark the tunnel disconnected")
    create(d, "https", service.port, "api")
    wait_text(d, "[data-testid=success-message]", f"Tunnel created! api.{DOMAIN}")
    api = server.tunnel(1)
    wait_text(d, "[data-testid=tunnel-count]", "1 active, 1 disconnected")
    assert card_texts(d, web.id)["status-badge"] == "disconnected"
    # The new card's highlight fades after a moment; the design's resting colours are measured after it.
    wait_until(lambda: not present(d, "[data-testid=tunnel-card][data-highlighted]"),
               what="the new card's highlight to end")
    time.sleep(0.3)  # let the 0.15s colour transitions settle

    # Tunnels view: success box, one disconnected and one active card.
    shot = Shot(d, "tunnels")
    if DOCS_SHOT:
        shutil.copyfile(os.path.join(SHOTS, "tunnels.png"),
                        os.path.join(os.path.dirname(__file__), "..", "..", DOCS_SHOT))
    check_frame(d, shot, "tunnels")
    box = rect(d, "[data-testid=success-message]")
    shot.expect("success box", *inside(box, -8, box["height"] / 2), over(PRIMARY, 0.10, PAGE_BG))
    shot.expect_ink("success text", box, over(PRIMARY, 0.10, PAGE_BG), ACCENT)
    button = rect(d, "#new-tunnel-button")
    shot.expect("primary button", *inside(button, 4, button["height"] / 2), PRIMARY)
    for tunnel, dot_colour in ((web, ERROR_TEXT), (api, ACCENT)):
        c = card(d, tunnel.id).rect
        shot.expect("card", *inside(c, -8, -8), PANEL)
        dot = card(d, tunnel.id).find_element(By.CSS_SELECTOR, "[data-testid=status-badge] span").rect
        shot.expect(f"{tunnel.subdomain} status dot", dot["x"] + dot["width"] / 2, dot["y"] + dot["height"] / 2,
                    dot_colour, 6)
    addr = card(d, api.id).find_elements(By.CSS_SELECTOR, "[data-testid=tunnel-address] span")
    shot.expect_ink("subdomain in the address", addr[3].rect, PANEL, ACCENT)
    shot.expect_ink("port in the address", addr[1].rect, PANEL, TEXT)
    cards = present(d, "[data-testid=tunnel-card]")
    assert cards[1].rect["y"] - (cards[0].rect["y"] + cards[0].rect["height"]) == 12  # 0.75rem apart
    content = el(d, "[data-testid=main] > div").rect
    assert content["width"] == 1000 - 224  # narrower than 56rem: the whole main area
    assert box["x"] - content["x"] == 32  # 2rem of inner spacing

    # Hovering a card: its border lightens, its close button turns red.
    close = card(d, api.id).find_element(By.CSS_SELECTOR, "[data-testid=close-tunnel]")
    ActionChains(d).move_to_element(close).perform()
    time.sleep(0.4)
    shot = Shot(d, "tunnels-hover")
    c = card(d, api.id).rect
    shot.expect("hovered card's border", c["x"] + c["width"] / 2, c["y"] + c["height"] - 1, MUTED)
    shot.expect("other card's border", *inside(card(d, web.id).rect, 100, -1), BORDER)
    shot.expect("hovered close button", *inside(close.rect, 2, close.rect["height"] / 2), over(ERROR_BASE, 0.10, PANEL))
    shot.expect_ink("hovered close cross", close.rect, over(ERROR_BASE, 0.10, PANEL), ERROR_TEXT)

    # Create view: neutral server box, the selected toggle, inputs, the enabled primary button.
    el(d, "#nav-create").click()
    el(d, "#protocol-https").click()
    time.sleep(0.3)
    shot = Shot(d, "create")
    check_frame(d, shot, "create")
    srv_box = rect(d, "[data-testid=server-box]")
    shot.expect("server box", *inside(srv_box, 4, srv_box["height"] / 2), PANEL)
    assert srv_box["width"] <= 512
    toggle = rect(d, "#protocol-https")
    shot.expect("selected toggle", *inside(toggle, 6, toggle["height"] / 2), over(PRIMARY, 0.10, PAGE_BG))
    plain_toggle = rect(d, "#protocol-tcp")
    shot.expect("unselected toggle", *inside(plain_toggle, 6, plain_toggle["height"] / 2), PANEL)
    shot.expect_ink("selected toggle label", toggle, over(PRIMARY, 0.10, PAGE_BG), ACCENT)
    port = rect(d, "#local-port")
    shot.expect("port input", *inside(port, 4, port["height"] / 2), PANEL)
    shot.expect("port input's border", port["x"] + port["width"] - 1, port["y"] + port["height"] / 2, BORDER)
    # A focused input: no outline; its border turns accent at 50% and a 1px ring at 25% surrounds it.
    el(d, "#subdomain").click()
    time.sleep(0.3)
    shot = Shot(d, "create-focus")
    sub = rect(d, "#subdomain")
    # The field shares its row with the domain suffix, so its edge may fall inside a pixel: the border is
    # the first pixel past the field's inside, at most a pixel from the edge.
    middle = sub["y"] + sub["height"] / 2
    right = int(sub["x"] + sub["width"]) - 3
    while close_to(shot.at(right, middle), PANEL):
        right += 1
    right += 1
    assert abs(right - (sub["x"] + sub["width"])) <= 1, (right, sub)
    shot.expect("focused input's border", right - 1, middle, over(PRIMARY, 0.50, PANEL))
    shot.expect("focus ring", right, middle, over(PRIMARY, 0.25, PAGE_BG))
    shot.expect("outside the ring", right + 1, middle, PAGE_BG)
    submit = rect(d, "#create-submit")
    shot.expect("create button", *inside(submit, 4, submit["height"] / 2), PRIMARY)
    assert rect(d, "#create-form")["width"] == 512

    # Settings view: the form and the About box.
    el(d, "#nav-settings").click()
    time.sleep(0.3)
    shot = Shot(d, "settings")
    check_frame(d, shot, "settings")
    about = rect(d, "[data-testid=about]")
    shot.expect("About box", *inside(about, -8, -8), PANEL)
    shot.expect_ink("version", el(d, "[data-testid=app-version]").rect, PANEL, TEXT)
    assert text_of(d, "[data-testid=app-version]") == "0.1.0"
    url = rect(d, "#server-url")
    shot.expect("server URL input", *inside(url, -6, url["height"] / 2), PANEL)
    save = rect(d, "#save-config")
    shot.expect("save button", *inside(save, 4, save["height"] / 2), PRIMARY)

    # Emptying the server URL: the Create view warns, its button is greyed; a failing save shows the error box.
    replace_text(d, "#server-url", "")
    el(d, "#nav-create").click()
    time.sleep(0.3)
    shot = Shot(d, "create-no-server")
    warn = rect(d, "[data-testid=server-warning]")
    shot.expect("warning box", *inside(warn, -8, warn["height"] / 2), over(WARN_BASE, 0.10, PAGE_BG))
    shot.expect_ink("warning text", warn, over(WARN_BASE, 0.10, PAGE_BG), WARN_TEXT)
    submit = rect(d, "#create-submit")
    assert el(d, "#create-submit").get_property("disabled") is True
    shot.expect("disabled create button", *inside(submit, 4, submit["height"] / 2), MUTED)

    el(d, "#go-to-settings").click()
    replace_text(d, "#server-url", f"ws://127.0.0.1:{free_port()}")
    el(d, "#nav-create").click()
    el(d, "#create-submit").click()
    wait_text(d, "[data-testid=server-box-error]", re.compile(r"Failed to connect to server: .+"))
    time.sleep(0.3)
    shot = Shot(d, "create-error")
    err = rect(d, "[data-testid=server-box-error]")
    shot.expect_ink("error text beside the server", err, PANEL, ERROR_TEXT)
    submit = rect(d, "#create-submit")  # the pointer still rests on it after the click
    shot.expect("hovered create button", *inside(submit, 4, submit["height"] / 2), PRIMARY_HOVER)


# ---- what a new user meets beyond the basic journey ----

@pytest.fixture
def browser_recorder(tmpdir_path):
    """Makes a recording script the desktop's default handler of http and https URLs (an XDG desktop file
    and mimeapps.list in private XDG directories), for the app started after this fixture."""
    data, config = os.path.join(tmpdir_path, "data"), os.path.join(tmpdir_path, "config")
    os.makedirs(os.path.join(data, "applications"))
    os.makedirs(config)
    log = os.path.join(tmpdir_path, "opened.txt")
    script = os.path.join(tmpdir_path, "record-url.sh")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{log}"\n')
    os.chmod(script, 0o755)
    with open(os.path.join(data, "applications", "tulvex-test-browser.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Recorder\nExec={script} %u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=tulvex-test-browser.desktop\n"
                "x-scheme-handler/https=tulvex-test-browser.desktop\n")
    saved = {k: os.environ.get(k) for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME")}
    os.environ.update(XDG_DATA_HOME=data, XDG_CONFIG_HOME=config)
    yield lambda: open(log).read().splitlines() if os.path.exists(log) else []
    for k, v in saved.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v


def wait_disconnected(d):
    """Waits, without Refresh, until the (only) card shows that the server dropped its tunnel."""
    wait_until(lambda: text_of(d, "[data-testid=status-badge]") == "disconnected", timeout=15,
               what="the dropped tunnel to show as disconnected")


def clipboard(display):
    return display.run("xclip", "-o", "-selection", "clipboard", timeout=10).stdout


def test_busy_create_reconnect_copy_and_open(display, browser_recorder, page, servers, service):
    d = page.driver
    slow = servers(script=(("sleep", 3), ("created",)))
    configure(d, slow.url, "")

    # A slow server: the button says so and takes no second click; one tunnel comes of it.
    create(d, "https", service.port, "busy-app")
    wait_text(d, "#create-submit", "Creating…", timeout=2)
    assert not el(d, "#create-submit").is_enabled()
    ActionChains(d).click(el(d, "#create-submit")).perform()
    Shot(d, "create-busy")
    wait_text(d, "[data-testid=success-message]", f"Tunnel created! busy-app.{DOMAIN}")
    assert slow.connections == 1
    first = slow.tunnel(0)
    wait_until(lambda: card_ids(d) == [first.id], what="the new card")
    # Focus went to the heading of the view shown.
    assert d.switch_to.active_element.get_attribute("id") == "tunnels-title"

    # The public address, with Copy (read back from the X clipboard) and Open (handed to the desktop).
    address = f"https://busy-app.{DOMAIN}"
    assert text_of(d, "[data-testid=public-url]") == address
    card(d, first.id).find_element(By.CSS_SELECTOR, "[data-testid=copy-url]").click()
    wait_text(d, "[data-testid=copy-url]", "Copied")
    assert clipboard(display) == address
    card(d, first.id).find_element(By.CSS_SELECTOR, "[data-testid=open-url]").click()
    wait_until(lambda: browser_recorder() == [address], what="the desktop to open the address")
    assert not present(d, "[data-testid=error-message]")
    assert d.current_url == "app://localhost/index.html"  # the window itself stayed
    # The backend opens nothing outside the tunnel domain, whoever asks.
    for url in ("https://example.com/", f"https://user@busy-app.{DOMAIN}/", f"file:///etc/passwd",
                f"javascript:alert(1)//x.{DOMAIN}"):
        r = page.call("open_public_url", {"url": url})
        assert not r["ok"] and r["value"].startswith(f"Refused to open {url}: "), r
    # Nor any address of the domain that is not exactly a current tunnel's.
    for url in (f"http://other.{DOMAIN}:8080/p?q=1", f"{address}/", f"http://busy-app.{DOMAIN}"):
        r = page.call("open_public_url", {"url": url})
        assert (r["ok"], r["value"]) == (False, f"Refused to open {url}: it is not the public address of a current tunnel")
    assert browser_recorder() == [address]
    assert page.call("copy_to_clipboard", {"text": "any text"}) == {"ok": True, "value": None}
    assert clipboard(display) == "any text"

    # The server drops the tunnel: the card offers Reconnect, which registers the same tunnel again on
    # its own server and keeps the card.
    first.hang_up()
    wait_disconnected(d)
    slow.script = [("created",)]
    reconnect = card(d, first.id).find_element(By.CSS_SELECTOR, "[data-testid=reconnect-tunnel]")
    reconnect.click()
    wait_text(d, "[data-testid=success-message]", f"Tunnel reconnected! busy-app.{DOMAIN}")
    second = slow.tunnel(1)
    assert second.create == {"tunnel_type": "Https", "local_port": service.port, "subdomain": "busy-app",
                             "auth_token": ""}
    wait_until(lambda: text_of(d, "[data-testid=status-badge]") == "active", what="the card to be active again")
    assert card_ids(d) == [first.id], "one card, the same one"
    assert public_request(slow, "busy-app", "/size/10") == (200, pattern(10))
    Shot(d, "tunnels-reconnected")

    # A reconnect that fails keeps the entry and says why.
    second.hang_up()
    wait_disconnected(d)
    slow.script = [("error", "Subdomain 'busy-app' is already in use")]
    card(d, first.id).find_element(By.CSS_SELECTOR, "[data-testid=reconnect-tunnel]").click()
    wait_text(d, "[data-testid=card-error]", "Server error: Subdomain 'busy-app' is already in use")
    assert not present(d, "[data-testid=error-message]")
    assert card_ids(d) == [first.id]
    Shot(d, "reconnect-failed")


def test_local_port_keeps_what_is_typed(page, servers, service):
    """Typed key by key in the real window: "+80" is not rewritten half-way ("+8" to "8" used to put the
    next 0 in front) and is refused, as "abc" is, with the reason under the field."""
    d = page.driver
    server = servers()
    configure(d, server.url, "")
    el(d, "#nav-create").click()
    for typed in ("abc", "+80"):
        replace_text(d, "#local-port", typed)
        el(d, "#create-submit").click()
        wait_text(d, "[data-testid=local-port-error]", "Enter a port number from 1 to 65535")
        assert el(d, "#local-port").get_property("value") == typed
    assert d.execute_script("return document.getElementById('local-port').getAttribute('aria-describedby')") == \
        "local-port-error local-port-hint"
    Shot(d, "create-port-refused")
    assert server.connections == 0
    replace_text(d, "#local-port", "80")
    assert el(d, "#subdomain").get_property("value") == ""
    el(d, "#subdomain").send_keys("plus", Keys.ENTER)
    wait_text(d, "[data-testid=success-message]", f"Tunnel created! plus.{DOMAIN}")
    assert server.tunnel(0).create["local_port"] == 80


# ---- against the real tulvex-server ----

@pytest.fixture
def real_server():
    """Our own tulvex-server on loopback, for the window's public domain."""
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "server"))
    from peers import Server  # noqa: E402
    s = Server("--request-timeout", "10", domain=DOMAIN)
    yield s
    assert s.stop() == 0, s.errors[-20:]


def test_the_journey_through_our_own_server(page, real_server, service):
    d = page.driver
    configure(d, real_server.url, "")
    create(d, "http", service.port, "window-journey")
    wait_text(d, "[data-testid=success-message]",
              f"Tunnel created! http://window-journey.{DOMAIN}:{real_server.http_port}")
    wait_until(lambda: len(card_ids(d)) == 1, what="the new tunnel's card")
    tunnel_id = card_ids(d)[0]
    assert card_texts(d, tunnel_id)["status-badge"] == "active"
    real_server.wait_line(r"tunnel opened .*window-journey")

    # A public request through the server's public port, by Host, reaches the local service and comes back.
    upload = bytes(range(256)) * 4
    req = urllib.request.Request(f"http://127.0.0.1:{real_server.http_port}/size/2048", data=upload, method="POST",
                                 headers={"Host": f"window-journey.{DOMAIN}"})
    with urllib.request.urlopen(req, timeout=15) as r:
        assert (r.status, r.read()) == (200, pattern(2048))
    assert [(x["method"], x["path"]) for x in service.requests] == [("POST", "/size/2048")]

    # The figures arrive by themselves; then closing from the card ends the tunnel on the server too.
    wait_until(lambda: card_texts(d, tunnel_id)["tunnel-connections"] == "1 request", what="the figures")
    assert card_texts(d, tunnel_id)["tunnel-traffic"] == "1 KB in / 2 KB out"
    close_card(d, tunnel_id)
    wait_until(lambda: present(d, "[data-testid=empty-state]"), what="the empty panel")
    real_server.wait_line(r"tunnel closed .*window-journey")
    req = urllib.request.Request(f"http://127.0.0.1:{real_server.http_port}/size/1",
                                 headers={"Host": f"window-journey.{DOMAIN}"})
    try:
        urllib.request.urlopen(req, timeout=15)
        raise AssertionError("a closed tunnel still answers")
    except urllib.error.HTTPError as e:
        assert e.code == 404
    assert len(service.requests) == 1


def test_a_server_of_another_domain_gives_the_address_shown_copied_and_opened(display, browser_recorder, page,
                                                                              service):
    """A self-hosted server whose domain is not the one the window was built with: the window shows, copies
    and opens the address that server tells, never one under the built-in domain."""
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "server"))
    from peers import Server  # noqa: E402
    server = Server("--public-http-port", "80", domain="self-hosted.test")
    try:
        d = page.driver
        configure(d, server.url, "")
        create(d, "http", service.port, "mine")
        address = "http://mine.self-hosted.test"
        wait_text(d, "[data-testid=success-message]", f"Tunnel created! {address}")
        wait_until(lambda: len(card_ids(d)) == 1, what="the new tunnel's card")
        tunnel_id = card_ids(d)[0]
        assert text_of(d, "[data-testid=public-url]") == address
        assert card_texts(d, tunnel_id)["tunnel-address"] == f"localhost:{service.port}→mine.self-hosted.test"
        card(d, tunnel_id).find_element(By.CSS_SELECTOR, "[data-testid=copy-url]").click()
        wait_text(d, "[data-testid=copy-url]", "Copied")
        assert clipboard(display) == address
        card(d, tunnel_id).find_element(By.CSS_SELECTOR, "[data-testid=open-url]").click()
        wait_until(lambda: browser_recorder() == [address], what="the desktop to open the told address")
        url = f"http://mine.{DOMAIN}"
        r = page.call("open_public_url", {"url": url})
        assert (r["ok"], r["value"]) == (False, f"Refused to open {url}: it is not the public address of a current tunnel")
        Shot(d, "tunnels-self-hosted-domain")
    finally:
        assert server.stop() == 0, server.errors[-20:]


def test_a_stopped_server_shows_on_the_cards_and_a_lower_reconnect_fails_in_view(page, real_server, service):
    d = page.driver
    configure(d, real_server.url, "")
    names = [f"stop{i}" for i in range(7)]
    for name in names:  # registered directly: the list shows them by itself, oldest first
        r = page.call("create_tunnel", {"protocol": "http", "localPort": service.port, "subdomain": name,
                                        "serverUrl": real_server.url, "authToken": ""})
        assert r["ok"], r
    el(d, "#nav-tunnels").click()
    wait_until(lambda: len(card_ids(d)) == len(names), what="the seven cards without Refresh")
    ids = card_ids(d)
    assert [card_texts(d, i)["tunnel-address"].split("→")[1].split(".")[0] for i in ids] == names
    assert all(card_texts(d, i)["status-badge"] == "active" for i in ids)

    # The server stops (its drain says TunnelClosed): every card changes by itself and says why.
    assert real_server.stop() == 0
    for i in ids:
        wait_until(lambda: card_texts(d, i)["status-badge"] == "disconnected", timeout=15,
                   what="the card to show the end without Refresh")
    reasons = {text_of(d, f"[data-tunnel-id='{i}'] [data-testid=status-reason]") for i in ids}
    assert reasons <= {"The server closed the tunnel", "The server closed the connection"}, reasons
    Shot(d, "tunnels-server-stopped")

    # Reconnect on the lowest card while the server is down: the failure shows on that card, in view.
    lowest = ids[-1]
    main = el(d, "[data-testid=main]")
    assert d.execute_script("return arguments[0].scrollHeight > arguments[0].clientHeight", main), "a list that scrolls"
    card(d, lowest).find_element(By.CSS_SELECTOR, "[data-testid=reconnect-tunnel]").click()
    error = wait_until(lambda: present(d, f"[data-tunnel-id='{lowest}'] [data-testid=card-error]"),
                       what="the failure on the card")[0]
    assert re.fullmatch(r"Failed to connect to server: .+", error.text), error.text
    assert d.execute_script("const r = arguments[0].getBoundingClientRect();"
                            "return r.top >= 0 && r.bottom <= window.innerHeight", error), "the failure is in view"
    assert not present(d, "[data-testid=error-message]")
    Shot(d, "reconnect-failed-in-view")
    # Escape dismisses it.
    ActionChains(d).send_keys(Keys.ESCAPE).perform()
    wait_until(lambda: not present(d, "[data-testid=card-error]"), what="Escape to dismiss the failure")
    assert card_ids(d) == ids


def test_a_server_restarted_under_the_window_brings_the_card_back_by_itself(page, real_server, service):
    """With Reconnect automatically ticked, a server that restarts (its drain: TunnelClosed, then close
    code 1012) leaves the card "connecting" with its next try, then "active" again: the same card, the
    same name, the local service reached through the new server."""
    from peers import Server  # noqa: E402 (tests/server, put on the path by real_server)
    d = page.driver
    configure(d, real_server.url, "")
    box = el(d, "[data-testid=auto-reconnect]")
    wait_until(lambda: box.is_enabled(), what="the settings to load")
    box.click()
    wait_until(lambda: page.call("get_settings")["value"]["auto_reconnect"] is True, what="the setting saved")
    create(d, "http", service.port, "comeback")
    wait_text(d, "[data-testid=success-message]", f"Tunnel created! http://comeback.{DOMAIN}:{real_server.http_port}")
    wait_until(lambda: len(card_ids(d)) == 1, what="the card")
    tunnel_id = card_ids(d)[0]

    ports = ("--tunnel-listen", f"127.0.0.1:{real_server.tunnel_port}",
             "--http-listen", f"127.0.0.1:{real_server.http_port}")
    assert real_server.stop() == 0
    wait_until(lambda: card_texts(d, tunnel_id)["status-badge"] == "connecting", timeout=15,
               what="the card to show it is reconnecting")
    progress = wait_text(d, "[data-testid=reconnect-progress] span",
                         re.compile(r"Reconnecting(…| in \d+ s) \(attempt \d+\)"))
    assert progress
    Shot(d, "tunnels-reconnecting")
    again = Server("--request-timeout", "10", *ports, domain=DOMAIN)
    try:
        wait_until(lambda: card_texts(d, tunnel_id)["status-badge"] == "active", timeout=40,
                   what="the card to be active again")
        assert card_ids(d) == [tunnel_id]
        assert not present(d, "[data-testid=reconnect-progress]")
        again.wait_line(r"tunnel opened comeback ")
        assert public_request(again, "comeback", "/size/10") == (200, pattern(10))
    finally:
        assert again.stop() == 0, again.errors[-20:]
