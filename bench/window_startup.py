#!/usr/bin/python3
"""Start-up of the window: from launching the app to the page's first answered command.

Runs build/tulvex-automation (the shipped app plus a timing line, without WebDriver) RUNS times on a
private Xvfb display, reads the app's own "first command answered after X s" line (measured from its
start) and also times the same moment from outside (launch to the line read), then prints both medians,
once with WebKit's default renderer and once with WEBKIT_DISABLE_DMABUF_RENDERER=1 (what the tests use).

    bench/window_startup.py [BUILD_DIR] [RUNS]
"""
import os
import re
import statistics
import subprocess
import sys
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build"))
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5

r, w = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                        pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.close(w)
with os.fdopen(r) as f:
    display = ":" + f.readline().strip()

def measure(env):
    inside, outside = [], []
    for i in range(runs):
        start = time.monotonic()
        app = subprocess.Popen([os.path.join(build, "tulvex-automation")], env=env, stderr=subprocess.PIPE, text=True)
        try:
            for line in app.stderr:
                m = re.search(r"first command answered after ([0-9.]+) s", line)
                if m:
                    outside.append(time.monotonic() - start)
                    inside.append(float(m.group(1)))
                    break
            else:
                sys.exit("the app ended before answering a command")
        finally:
            app.terminate()
            app.wait()
        print(f"  run {i + 1}: {inside[-1]:.3f} s in the app, {outside[-1]:.3f} s from launch", flush=True)
    print(f"  median of {runs}: {statistics.median(inside):.3f} s in the app, "
          f"{statistics.median(outside):.3f} s from launch", flush=True)


try:
    base = {k: v for k, v in os.environ.items() if k != "WEBKIT_DISABLE_DMABUF_RENDERER"}
    print("default renderer")
    measure(dict(base, DISPLAY=display))
    print("WEBKIT_DISABLE_DMABUF_RENDERER=1")
    measure(dict(base, DISPLAY=display, WEBKIT_DISABLE_DMABUF_RENDERER="1"))
finally:
    xvfb.terminate()
    xvfb.wait()
