"""The request inspector in the real window: the automation build under Xvfb, driven by WebKitWebDriver
with native clicks and keys, against the scripted tunnel server and a real local HTTP service. Public
requests appear in the inspector while it is open, one shows its headers and bodies, and Replay sends it
to the local service again."""
import json
import os
import re
import time
import urllib.request

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from conftest import visible_windows, wait_until
from test_e2e import DOMAIN, SHOTS, configure, create, el, public_request, screenshot_png, text_of, wait_text
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "integration"))
from peer_fixtures import servers, service  # noqa: E402,F401 (pytest fixtures)

READ_ROWS = """
return [...document.querySelectorAll('[data-testid=exchange-row]')].map((r) => ({
  seq: r.dataset.seq, selected: r.getAttribute('aria-selected'),
  text: r.innerText.replace(/\\s+/g, ' ').trim()}));
"""


def rows(d):
    return d.execute_script(READ_ROWS)


def test_the_inspector_shows_live_requests_and_replays_one(page, servers, service):
    d = page.driver
    server = servers()
    configure(d, server.url, "")
    create(d, "http", service.port, "inspect")
    wait_text(d, "[data-testid=success-message]", f"Tunnel created! inspect.{DOMAIN}")
    tunnel = server.tunnel(0)
    wait_until(lambda: text_of(d, "[data-testid=inspect-tunnel]") == "Requests", what="the card's Requests button")

    el(d, "[data-testid=inspect-tunnel]").click()
    wait_until(lambda: text_of(d, "#inspector-title") == "Request Inspector", what="the inspector")
    assert d.execute_script("return document.activeElement.id") == "inspector-title"
    assert text_of(d, "[data-testid=inspector-tunnel]") == f"localhost:{service.port}→inspect.{DOMAIN}"
    assert text_of(d, "[data-testid=exchange-empty]").startswith("Waiting for requests")

    # Requests sent while the inspector is open appear without any click, newest first.
    body = json.dumps({"order": 7, "items": ["a", "b"]}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{server.http_port}/echo?step=1", data=body, method="POST",
                                 headers={"Host": f"inspect.{DOMAIN}", "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        assert r.status == 200
    assert public_request(server, "inspect", "/binary")[0] == 200
    wait_until(lambda: len(rows(d)) == 2, timeout=10, what="both requests in the list")
    listed = rows(d)
    assert [r["seq"] for r in listed] == ["2", "1"]
    # status, method, path, the local time it started, duration, sizes, number
    assert re.match(r"^200 GET /binary \d\d?[:.]\d\d[:.]\d\d( [AP]M)? [\d.]+ m?s 0 B / 256 B #2$", listed[0]["text"]), \
        listed[0]["text"]
    assert re.match(r"^200 POST /echo\?step=1 ", listed[1]["text"]), listed[1]["text"]

    # The older one, by mouse: its headers and the JSON bodies, pretty-printed.
    d.find_element(By.CSS_SELECTOR, "[data-testid=exchange-row][data-seq='1']").click()
    wait_text(d, "[data-testid=detail-path]", "/echo?step=1")
    # The bodies are laid out after the headers.
    wait_until(lambda: text_of(d, "[data-testid=request-body]") and text_of(d, "[data-testid=response-body]"),
               timeout=10, what="both bodies")
    assert text_of(d, "[data-testid=request-body]") == json.dumps(json.loads(body), indent=2)
    echoed = json.loads(text_of(d, "[data-testid=response-body]"))
    assert echoed["method"] == "POST" and bytes(echoed["body"]) == body
    assert "\n  " in text_of(d, "[data-testid=response-body]")  # pretty-printed, not as it came
    request_headers = text_of(d, "[data-testid=request-headers]")
    assert re.search(r"Host\s+inspect\.tulvex\.dev", request_headers), request_headers

    # By keyboard: Up moves to the newer one, a binary body shown in hexadecimal with its size.
    el(d, "[data-testid=exchange-row][data-seq='1']").send_keys(Keys.ARROW_UP)
    wait_text(d, "[data-testid=detail-path]", "/binary")
    assert d.execute_script("return document.activeElement.dataset.seq") == "2"
    wait_until(lambda: (text_of(d, "[data-testid=response-body]") or "").startswith("00000000"), timeout=10,
               what="the hex dump")
    hex_lines = text_of(d, "[data-testid=response-body]").split("\n")
    assert hex_lines[0] == "00000000  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  ................"
    assert len(hex_lines) == 16
    assert text_of(d, "[data-testid=response-body-hex-note]") == "Binary data, 256 B, shown in hexadecimal."
    el(d, "[data-testid=exchange-row][data-seq='2']").send_keys(Keys.ARROW_DOWN)
    wait_text(d, "[data-testid=detail-path]", "/echo?step=1")

    # Replay: the local service gets the request again; the tunnel server sees nothing of it.
    answers_before = len(tunnel.received)
    el(d, "[data-testid=replay-button]").click()
    wait_until(lambda: len(rows(d)) == 3, timeout=10, what="the replay in the list")
    top = rows(d)[0]
    assert top["seq"] == "3" and top["selected"] == "true" and "replay of #1" in top["text"], top
    wait_text(d, "[data-testid=detail-timing]", re.compile(r"#3 · .+ · replay of #1"))
    wait_until(lambda: text_of(d, "[data-testid=response-body]"), timeout=10, what="the replay's body")
    assert [(r["method"], r["path"]) for r in service.requests] == [
        ("POST", "/echo?step=1"), ("GET", "/binary"), ("POST", "/echo?step=1")]
    assert json.loads(text_of(d, "[data-testid=response-body]"))["body"] == list(body)
    time.sleep(0.3)
    assert len(tunnel.received) == answers_before
    os.makedirs(SHOTS, exist_ok=True)
    with open(os.path.join(SHOTS, "inspector.png"), "wb") as f:
        f.write(screenshot_png(d))

    # Back to the list: the card's figures count the two public requests, not the replay.
    el(d, "[data-testid=inspector-back]").click()
    wait_until(lambda: text_of(d, "[data-testid=tunnel-connections]") == "2 requests", what="the refreshed card")


def test_export_har_saves_through_the_desktops_dialog(page, servers, service, display, tmp_path):
    d = page.driver
    server = servers()
    configure(d, server.url, "")
    create(d, "http", service.port, "har")
    wait_text(d, "[data-testid=success-message]", f"Tunnel created! har.{DOMAIN}")
    wait_until(lambda: text_of(d, "[data-testid=inspect-tunnel]") == "Requests", what="the card's Requests button")
    el(d, "[data-testid=inspect-tunnel]").click()
    assert public_request(server, "har", "/binary")[0] == 200
    wait_until(lambda: len(rows(d)) == 1, timeout=10, what="the request in the list")

    # The click waits for the dialog, so it is made from the page and not awaited.
    d.execute_script("document.querySelector('[data-testid=export-har]').click()")
    [dialog] = wait_until(lambda: visible_windows(display, "^Save$"), timeout=30, what="the save dialog")
    target = str(tmp_path / "tunnel.har")
    display.run("xdotool", "windowfocus", "--sync", str(dialog))
    display.run("xdotool", "key", "--window", str(dialog), "ctrl+a")
    display.run("xdotool", "type", "--window", str(dialog), target)
    display.run("xdotool", "key", "--window", str(dialog), "Return")
    wait_until(lambda: os.path.exists(target) and os.path.getsize(target) > 0, timeout=20, what="the saved file")
    with open(target, encoding="utf-8") as f:
        har = json.load(f)
    [entry] = har["log"]["entries"]
    assert har["log"]["version"] == "1.2"
    assert entry["request"]["url"] == f"http://har.{DOMAIN}/binary"
    assert entry["response"]["content"]["encoding"] == "base64"
    assert entry["response"]["content"]["size"] == 256
    wait_until(lambda: d.execute_script("return document.querySelector('[data-testid=export-har]').disabled") is False,
               what="the button free again")
    assert text_of(d, "[data-testid=error-message]") is None
