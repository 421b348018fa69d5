"""The real window kept open: at rest it uses next to no CPU, closing it with tunnels open asks once, Open
says why no browser started, and a tunnel to a port where nothing listens says so."""
import os
import socket
import sys
import time

import pytest
from selenium.webdriver.common.by import By

from conftest import APP, recorded_app, send_wm_delete, visible_windows, wait_until
from cputime import busy_share
from test_e2e import card, card_ids, close_card, configure, create, text_of, wait_text

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "integration"))
from peer_fixtures import servers, service  # noqa: E402,F401 (pytest fixtures)


def test_at_rest_the_app_and_its_web_processes_use_under_5_percent_of_a_core(display, app):
    a = app(APP)
    wait_until(lambda: visible_windows(display), what="the Tulvex window")
    # The page has started, its dot has pulsed, and the list's reloads have slowed down.
    time.sleep(15)
    total, shares = busy_share(a.proc.pid, 20)
    assert len(shares) >= 2, f"only {shares}: the web process was not found"
    assert total < 0.05, f"{100 * total:.1f} % of a core at rest: {shares}"


def dialogs(display):
    return visible_windows(display, r"^Close Tulvex\?$")


def test_closing_the_window_with_open_tunnels_asks_once(display, servers, service, tmpdir_path):
    server = servers()
    with recorded_app(tmpdir_path) as app:
        d = app.driver
        configure(d, server.url, "")
        create(d, "http", service.port, "kept")
        wait_text(d, "[data-testid=tunnel-count]", "1 active tunnel")
        main = wait_until(lambda: visible_windows(display), what="the Tulvex window")[0]
        send_wm_delete(display, main)
        asked = wait_until(lambda: dialogs(display), what="the question")
        send_wm_delete(display, main)  # closing again asks nothing more
        time.sleep(0.5)
        assert dialogs(display) == asked and len(asked) == 1
        assert not os.path.exists(app.status_path), "the app ended without an answer"
        assert not server.tunnel(0).closed.is_set()
        # Keep open: the question goes, the tunnel stays.
        display.run("xdotool", "windowfocus", "--sync", str(asked[0]))
        display.run("xdotool", "key", "--clearmodifiers", "Escape")
        wait_until(lambda: not dialogs(display), what="the question to go")
        assert text_of(d, "[data-testid=tunnel-count]") == "1 active tunnel"
        # Asked again, and answered Close: the app ends and the tunnel with it.
        send_wm_delete(display, main)
        asked = wait_until(lambda: dialogs(display), what="the question, again")
        display.run("xdotool", "windowfocus", "--sync", str(asked[0]))
        display.run("xdotool", "key", "--clearmodifiers", "alt+c")
        assert app.wait_exit() == 0
    assert server.tunnel(0).wait_closed(5)


def test_closing_the_window_without_tunnels_asks_nothing(display, servers, service, tmpdir_path):
    server = servers()
    with recorded_app(tmpdir_path) as app:
        d = app.driver
        configure(d, server.url, "")
        create(d, "http", service.port, "gone")
        wait_until(lambda: len(card_ids(d)) == 1, what="the card")
        close_card(d, card_ids(d)[0])
        wait_until(lambda: not card_ids(d), what="the card to go")
        send_wm_delete(display, visible_windows(display)[0])
        assert app.wait_exit() == 0


@pytest.fixture
def unstartable_browser(tmpdir_path):
    """Makes the desktop's handler of http and https URLs a program that cannot be started (private XDG
    directories), for the app started after this fixture."""
    data, config = os.path.join(tmpdir_path, "data"), os.path.join(tmpdir_path, "config")
    os.makedirs(os.path.join(data, "applications"))
    os.makedirs(config)
    with open(os.path.join(data, "applications", "tulvex-broken-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Broken\nExec=/nonexistent/browser %u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=tulvex-broken-browser.desktop\n"
                "x-scheme-handler/https=tulvex-broken-browser.desktop\n")
    saved = {k: os.environ.get(k) for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS")}
    os.environ.update(XDG_DATA_HOME=data, XDG_CONFIG_HOME=config)
    yield
    for k, v in saved.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v


def test_open_without_a_browser_says_why_on_the_card(display, unstartable_browser, page, servers, service):
    d = page.driver
    server = servers()
    configure(d, server.url, "")
    create(d, "http", service.port, "nobrowser")
    wait_until(lambda: len(card_ids(d)) == 1, what="the card")
    tunnel_id = card_ids(d)[0]
    card(d, tunnel_id).find_element(By.CSS_SELECTOR, "[data-testid=open-url]").click()
    wait_until(lambda: text_of(d, "[data-testid=card-error]"), what="the failure on the card")
    shown = text_of(d, "[data-testid=card-error]")
    assert shown.startswith("Could not open the browser: "), shown
    assert len(shown) > len("Could not open the browser: ") + 10, shown


def closed_port():
    """A loopback port where nothing listens: bound, then released."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_tunnel_to_a_closed_port_says_nothing_listens_and_counts_the_502s(page, servers, service):
    d = page.driver
    server = servers()
    port = closed_port()
    configure(d, server.url, "")
    create(d, "http", port, "nothing")
    wait_until(lambda: len(card_ids(d)) == 1, what="the card")
    tunnel_id = card_ids(d)[0]
    warning = f"[data-tunnel-id='{tunnel_id}'] [data-testid=local-warning]"
    wait_text(d, warning, f"Nothing is listening on localhost:{port}")
    assert text_of(d, "[data-testid=tunnel-count]") == "1 active tunnel"
    # A visitor's request gets the relay's 502, and the card counts it.
    assert server.tunnel(0).request("GET", "/")["status"] == 502
    wait_text(d, f"[data-tunnel-id='{tunnel_id}'] [data-testid=bad-gateway]", "1 × 502")

    # A tunnel to a port where the service listens says nothing of the kind, once checked.
    create(d, "http", service.port, "something")
    wait_until(lambda: len(card_ids(d)) == 2, what="the second card")
    other = next(i for i in card_ids(d) if i != tunnel_id)
    assert server.tunnel(1).request("GET", "/echo")["status"] == 200
    wait_text(d, f"[data-tunnel-id='{other}'] [data-testid=tunnel-connections]", "1 request")
    assert text_of(d, f"[data-tunnel-id='{other}'] [data-testid=local-warning]") is None
    assert text_of(d, f"[data-tunnel-id='{other}'] [data-testid=bad-gateway]") is None


@pytest.fixture
def start_notice():
    """What tools/run.sh hands the app when its local server did not start, for the app started after this
    fixture."""
    notice = ("The local tulvex-server did not start: cannot listen on 127.0.0.1:8080: Address already in use.\n"
              "Tunnels on ws://127.0.0.1:8080 fail until it runs.")
    saved = os.environ.get("TULVEX_START_NOTICE")
    os.environ["TULVEX_START_NOTICE"] = notice
    yield notice
    if saved is None:
        os.environ.pop("TULVEX_START_NOTICE", None)
    else:
        os.environ["TULVEX_START_NOTICE"] = saved


def test_the_launchers_notice_shows_on_the_first_screen(display, start_notice, page):
    d = page.driver
    wait_until(lambda: text_of(d, "[data-testid=start-notice]"), what="the notice")
    # Compared word for word: WebKit's innerText gives the notice's line break as a space.
    assert text_of(d, "[data-testid=start-notice]").split() == start_notice.split()
    assert text_of(d, "[data-testid=empty-state]") is not None
