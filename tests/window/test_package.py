"""The Debian package: built by cpack from this build, it holds the app, its icons and desktop entry,
declares its runtime libraries, and the app it installs opens its window with nothing else beside it."""
import os
import subprocess

from conftest import BUILD_DIR, visible_windows, wait_until, window_geometry

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def test_deb_installs_the_app_its_icons_and_desktop_entry(display, tmpdir_path):
    out = os.path.join(tmpdir_path, "out")
    subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", out],
                   check=True, capture_output=True, cwd=tmpdir_path)
    deb = os.path.join(out, "tulvex-desktop_0.1.0_amd64.deb")
    assert os.path.isfile(deb), os.listdir(out)

    fields = {}
    for line in subprocess.run(["dpkg-deb", "-f", deb], check=True, capture_output=True, text=True).stdout.splitlines():
        key, _, value = line.partition(": ")
        fields[key] = value
    assert fields["Package"] == "tulvex-desktop"
    assert fields["Version"] == "0.1.0"
    assert fields["Description"] == "Tulvex - Secure Tunneling Service"
    assert fields["Maintainer"] == "you"
    depends = fields["Depends"]
    for lib in ["libwebkit2gtk-4.1-0", "libgtk-3-0", "libbrotli1", "libssl3"]:
        assert lib in depends, depends

    listing = subprocess.run(["dpkg-deb", "-c", deb], check=True, capture_output=True, text=True).stdout
    files = sorted(line.split()[-1] for line in listing.splitlines() if not line.startswith("d"))
    assert files == [
        "./usr/bin/tulvex",
        "./usr/share/applications/dev.tulvex.desktop.desktop",
        "./usr/share/icons/hicolor/128x128/apps/tulvex.png",
        "./usr/share/icons/hicolor/256x256/apps/tulvex.png",
        "./usr/share/icons/hicolor/32x32/apps/tulvex.png",
    ]

    root = os.path.join(tmpdir_path, "root")
    subprocess.run(["dpkg", "-x", deb, root], check=True)
    for size, name in [("32x32", "32x32.png"), ("128x128", "128x128.png"), ("256x256", "128x128@2x.png")]:
        with open(os.path.join(root, f"usr/share/icons/hicolor/{size}/apps/tulvex.png"), "rb") as a, \
                open(os.path.join(SOURCE_DIR, "icons", name), "rb") as b:
            assert a.read() == b.read(), size
    with open(os.path.join(root, "usr/share/applications/dev.tulvex.desktop.desktop")) as f:
        entry = dict(line.strip().split("=", 1) for line in f if "=" in line)
    assert entry["Type"] == "Application"
    assert entry["Exec"] == "tulvex"
    assert entry["Icon"] == "tulvex"
    assert entry["StartupWMClass"] == "tulvex"

    # The installed app carries its whole UI: started from the unpacked tree, it opens its window.
    app = subprocess.Popen([os.path.join(root, "usr/bin/tulvex")], env=display.env(), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, cwd=tmpdir_path)
    try:
        wid = wait_until(lambda: visible_windows(display), what="the installed app's window")[0]
        assert window_geometry(display, wid) == (1000, 700)
    finally:
        app.terminate()
        app.communicate(timeout=10)
