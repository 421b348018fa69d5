"""The shipped app's window under Xvfb: one window with the right title and size, a window icon,
the embedded page painted, closing ends the process, and a missing display fails with status 101."""
import os
import subprocess

import pytest

from conftest import APP, AUTOMATION_APP, BUILD_DIR, send_wm_delete, visible_windows, wait_until, window_geometry


def colours_in(display, png):
    return int(display.run("/usr/bin/convert", png, "-format", "%k", "info:").stdout.strip() or 0)


def test_one_window_titled_tulvex_1000x700_showing_the_page(display, app):
    a = app(APP)
    wid = wait_until(lambda: visible_windows(display), what="the tulvex window")[0]
    assert window_geometry(display, wid) == (1000, 700)
    # The page renders its sidebar and views; give it a moment, then capture the screen.
    shot = os.path.join(BUILD_DIR, "window-test-screenshot.png")
    wait_until(lambda: display.run("/usr/bin/import", "-window", "root", shot).returncode == 0 and colours_in(display, shot) > 30,
               what="the page to be painted")
    assert visible_windows(display) == [wid]  # still exactly one window: no other window, no tray icon
    # The window carries the application icon (set from the embedded 128x128 PNG).
    icon = display.run("xprop", "-id", str(wid), "_NET_WM_ICON").stdout
    assert "Icon (128 x 128)" in icon[:200], icon[:200]
    wm_class = display.run("xprop", "-id", str(wid), "WM_CLASS").stdout
    assert '"tulvex"' in wm_class
    assert a.proc.poll() is None


def test_closing_the_window_ends_the_process(display, app):
    a = app(APP)
    wid = wait_until(lambda: visible_windows(display), what="the tulvex window")[0]
    send_wm_delete(display, wid)
    assert a.proc.wait(60) == 0
    out, err = a.stop()
    assert out == ""
    assert "error" not in err.lower()
    wait_until(lambda: not visible_windows(display), what="the window to go away")


@pytest.mark.parametrize("binary", [APP, AUTOMATION_APP])
def test_without_a_display_the_app_fails_with_101(binary):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    r = subprocess.run([binary], env=env, capture_output=True, text=True, timeout=30)
    assert r.returncode == 101
    assert r.stdout == ""
    assert r.stderr.startswith("error while running tulvex application: ")
    assert "cannot open display" in r.stderr


def test_the_app_ignores_its_command_line(display):
    # Arguments that GTK would otherwise take as options (or as files to open) change nothing.
    p = subprocess.Popen([APP, "--help", "--display=:999", "/nonexistent"], env=display.env(),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        wait_until(lambda: visible_windows(display), what="the tulvex window")
        assert p.poll() is None
    finally:
        p.kill()
        p.communicate()


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def test_a_crashed_web_view_ends_the_app_with_101(display, app):
    a = app(APP)
    wait_until(lambda: visible_windows(display), what="the tulvex window")
    # Once the page is up (killing the web process while WebKit still launches it aborts inside WebKit).
    shot = os.path.join(BUILD_DIR, "window-test-crash.png")
    wait_until(lambda: display.run("/usr/bin/import", "-window", "root", shot).returncode == 0 and colours_in(display, shot) > 30,
               what="the page to be painted")

    def web_process():
        for child in children(a.proc.pid):
            with open(f"/proc/{child}/comm") as f:
                if f.read().startswith("WebKitWebProces"):
                    return child
        return None

    os.kill(wait_until(web_process, what="the web process"), 9)
    assert a.proc.wait(20) == 101
    _, err = a.stop()
    assert err.startswith("error while running tulvex application: the web view's process crashed"), err
