"""Fixtures for the window tests: a private Xvfb display, the app under WebDriver, the headless bridge,
and small helpers to find and close the app's X window."""
import contextlib
import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest
from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.webkitgtk.options import Options

BUILD_DIR = os.path.abspath(os.environ.get("TULVEX_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build")))
APP = os.path.join(BUILD_DIR, "tulvex")
AUTOMATION_APP = os.path.join(BUILD_DIR, "tulvex-automation")
BRIDGE = os.path.join(BUILD_DIR, "tulvex-bridge")
UI_DIST = os.path.join(BUILD_DIR, "ui-dist")
ORIGIN = "app://localhost"
PAGE = ORIGIN + "/index.html"


# Waits are generous: CI runs these right after a session, on the same two loaded cores, where the web
# process alone can take tens of seconds to start (over a minute beside a compiler and other test
# groups). A wait ends as soon as its condition holds.
def wait_until(predicate, timeout=180.0, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


class Display:
    """An Xvfb server on a free display number, ended when the test session ends."""

    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            self.proc.kill()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number
        # The app keeps settings only when asked, and then in a folder of the test's own.
        self.config_home = tempfile.mkdtemp(prefix="tulvex-window-config-")

    def env(self, **extra):
        env = dict(os.environ, DISPLAY=self.name, WEBKIT_DISABLE_DMABUF_RENDERER="1", XDG_CONFIG_HOME=self.config_home)
        env.pop("WAYLAND_DISPLAY", None)
        env.update(extra)
        return env

    def run(self, *args, **kw):
        return subprocess.run(list(args), env=self.env(), capture_output=True, text=True, **kw)

    def close(self):
        shutil.rmtree(self.config_home, ignore_errors=True)
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture(scope="session", autouse=True)
def private_config(tmp_path_factory):
    """Every program these tests start, the window under WebDriver too, has a settings folder of its own:
    no test reads or changes the settings of the user who runs it."""
    config = tmp_path_factory.mktemp("config")
    saved = os.environ.get("XDG_CONFIG_HOME")
    os.environ["XDG_CONFIG_HOME"] = str(config)
    yield config
    if saved is None:
        os.environ.pop("XDG_CONFIG_HOME", None)
    else:
        os.environ["XDG_CONFIG_HOME"] = saved


@pytest.fixture(scope="session")
def display():
    d = Display()
    saved = dict(os.environ)
    # WebKitWebDriver, and the app it starts, inherit this process's environment.
    os.environ.update(DISPLAY=d.name, WEBKIT_DISABLE_DMABUF_RENDERER="1")
    os.environ.pop("WAYLAND_DISPLAY", None)
    yield d
    os.environ.clear()
    os.environ.update(saved)
    d.close()


def visible_windows(display, name="^Tulvex$"):
    """X window ids of mapped windows whose title matches `name`."""
    out = display.run("xdotool", "search", "--onlyvisible", "--name", name).stdout
    return [int(w) for w in out.split()]


def window_geometry(display, wid):
    info = display.run("xwininfo", "-id", str(wid)).stdout
    fields = dict(line.strip().split(":", 1) for line in info.splitlines() if ":" in line and line.startswith("  "))
    return int(fields["Width"]), int(fields["Height"])


def send_wm_delete(display, wid):
    """Asks the window to close the way a window manager does: a WM_DELETE_WINDOW client message."""
    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    dpy = x11.XOpenDisplay(display.name.encode())
    assert dpy, "cannot open the test display"
    try:
        ev = ClientMessage()
        ev.type = 33  # ClientMessage
        ev.window = wid
        ev.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.format = 32
        ev.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        ev.data[1] = 0  # CurrentTime
        x11.XSendEvent(dpy, wid, 0, 0, ctypes.byref(ev))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


class App:
    """The shipped app started directly (no WebDriver), with its output collected."""

    def __init__(self, display, binary=APP):
        self.display = display
        self.proc = subprocess.Popen([binary], env=display.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, start_new_session=True)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
        try:
            out, err = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            out, err = self.proc.communicate()
        return out, err


@pytest.fixture
def app(display):
    started = []

    def start(binary=APP):
        a = App(display, binary)
        started.append(a)
        return a

    yield start
    for a in started:
        a.stop()


class Page:
    """The automation build's window under WebDriver, with the page's command bridge at hand."""

    # Calls the bridge the way the UI does and unwraps a rejection into its text; reports what arrived.
    CALL = """
const [name, args, done] = arguments;
const message = args === undefined ? {name} : {name, args};
window.webkit.messageHandlers.ipc.postMessage(message).then(
  (value) => done({ok: true, value}),
  (e) => done({ok: false, value: e instanceof Error ? e.message : e, error_object: e instanceof Error}));
"""

    def __init__(self, driver):
        self.driver = driver

    def call(self, name, args=None):
        return self.driver.execute_async_script(self.CALL, name, args)

    def run(self, script, *args):
        return self.driver.execute_async_script(script, *args)


@pytest.fixture
def page(display):
    opts = Options()
    opts.binary_location = AUTOMATION_APP
    opts.set_capability("browserName", "tulvex")
    driver = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=opts)
    driver.set_script_timeout(30)
    try:
        wait_until(lambda: driver.execute_script("return document.readyState") == "complete", what="the page to load")
        yield Page(driver)
    finally:
        driver.quit()


class Bridge:
    """The headless bridge: the same dispatcher without a window, one JSON call per line."""

    def __init__(self):
        self.proc = subprocess.Popen([BRIDGE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.next_id = 0

    def call(self, name, args=None):
        self.next_id += 1
        msg = {"id": self.next_id, "cmd": name}
        if args is not None:
            msg["args"] = args
        self.proc.stdin.write(json.dumps(msg) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        assert answer["id"] == self.next_id
        return {"ok": "ok" in answer, "value": answer["ok"] if "ok" in answer else answer["err"]}

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


@pytest.fixture
def bridge():
    b = Bridge()
    yield b
    b.close()


class RecordedApp:
    """The automation build under WebDriver, started through a wrapper that records how the app ended:
    its exit status and its standard error."""

    def __init__(self, directory):
        self.status_path = os.path.join(directory, "status")
        self.stderr_path = os.path.join(directory, "stderr")
        wrapper = os.path.join(directory, "app.sh")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\n"{AUTOMATION_APP}" "$@" 2>"{self.stderr_path}"\necho $? >"{self.status_path}"\n')
        os.chmod(wrapper, 0o755)
        opts = Options()
        opts.binary_location = wrapper
        opts.set_capability("browserName", "tulvex")
        self.driver = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=opts)
        wait_until(lambda: self.driver.execute_script("return document.readyState") == "complete",
                   what="the page to load")

    def wait_exit(self, timeout=30):
        """The app's exit status, once it has ended."""
        def status():
            return os.path.exists(self.status_path) and open(self.status_path).read().strip()
        return int(wait_until(status, timeout=timeout, what="the app to end"))

    def stderr(self):
        return open(self.stderr_path).read()

    def quit(self):
        try:
            self.driver.quit()
        except WebDriverException:
            pass  # the app is gone already


@contextlib.contextmanager
def recorded_app(directory):
    app = RecordedApp(directory)
    try:
        yield app
    finally:
        app.quit()


@pytest.fixture
def tmpdir_path():
    d = tempfile.mkdtemp(prefix="tulvex-window-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


class HitCounter:
    """A local HTTP server that only records which paths were requested."""

    def __init__(self):
        import http.server

        hits = self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                body = b"<title>elsewhere</title><script>window.webkit.messageHandlers.ipc.postMessage({name:'get_tunnels',args:{}})</script>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def elsewhere():
    h = HitCounter()
    yield h
    h.close()
