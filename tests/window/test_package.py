"""The Debian packages, built by cpack from this build: what each holds, that lintian accepts both, that
their manual pages describe the programs and their copyright file names what the app embeds, and that
the app installed from tulvex-desktop opens its window with nothing else beside it."""
import gzip
import json
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from conftest import BUILD_DIR, visible_windows, wait_until, window_geometry

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
VERSION = "0.1.0-1"
MAINTAINER = "Tulvex developers <dev@tulvex.dev>"
DOCS = ["copyright", "changelog.Debian.gz"]

# Every file of each package (directories left out).
CONTENTS = {
    "tulvex-desktop": [
        "./usr/bin/tulvex",
        "./usr/bin/tulvex-bridge",
        "./usr/share/applications/dev.tulvex.desktop.desktop",
        *[f"./usr/share/doc/tulvex-desktop/{d}" for d in DOCS],
        "./usr/share/icons/hicolor/128x128/apps/tulvex.png",
        "./usr/share/icons/hicolor/256x256/apps/tulvex.png",
        "./usr/share/icons/hicolor/32x32/apps/tulvex.png",
        "./usr/share/lintian/overrides/tulvex-desktop",
        "./usr/share/man/man1/tulvex-bridge.1.gz",
        "./usr/share/man/man1/tulvex.1.gz",
    ],
    "tulvex-server": [
        "./etc/default/tulvex-server",
        "./etc/tulvex-server/tokens",
        "./usr/bin/tulvex-server",
        "./usr/lib/systemd/system/tulvex-server.service",
        *[f"./usr/share/doc/tulvex-server/{d}" for d in DOCS],
        "./usr/share/lintian/overrides/tulvex-server",
        "./usr/share/man/man1/tulvex-server.1.gz",
    ],
}


@pytest.fixture(scope="module")
def debs():
    """Both packages, made once for this module: {package name: (path of the .deb, unpacked tree)}."""
    out = tempfile.mkdtemp(prefix="tulvex-package-")
    try:
        subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", out],
                       check=True, capture_output=True, cwd=out)
        arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                              text=True).stdout.strip()
        made = {}
        for name in CONTENTS:
            deb = os.path.join(out, f"{name}_{VERSION}_{arch}.deb")
            assert os.path.isfile(deb), os.listdir(out)
            root = os.path.join(out, name)
            subprocess.run(["dpkg", "-x", deb, root], check=True)
            made[name] = (deb, root)
        yield made
    finally:
        shutil.rmtree(out, ignore_errors=True)


def control_fields(deb):
    text = subprocess.run(["dpkg-deb", "-f", deb], check=True, capture_output=True, text=True).stdout
    fields, key = {}, None
    for line in text.splitlines():
        if line.startswith(" ") and key:
            fields[key] += "\n" + line
        else:
            key, _, value = line.partition(": ")
            fields[key] = value
    return fields


@pytest.mark.parametrize("name", sorted(CONTENTS))
def test_package_fields_and_files(debs, name):
    deb, root = debs[name]
    fields = control_fields(deb)
    assert fields["Package"] == name
    assert fields["Version"] == VERSION
    assert fields["Maintainer"] == MAINTAINER
    assert fields["Source"] == "tulvex"
    synopsis, _, long_text = fields["Description"].partition("\n")
    assert synopsis and long_text.count("\n") >= 4, fields["Description"]
    assert synopsis.lower() not in long_text.lower()

    listing = subprocess.run(["dpkg-deb", "-c", deb], check=True, capture_output=True, text=True).stdout
    files = sorted(line.split()[-1] for line in listing.splitlines() if not line.startswith("d"))
    assert files == sorted(CONTENTS[name])

    # The changelog names this package's version; the copyright file is the project's.
    with gzip.open(os.path.join(root, f"usr/share/doc/{name}/changelog.Debian.gz"), "rt") as f:
        assert f.readline().startswith(f"tulvex ({VERSION}) ")
    with open(os.path.join(root, f"usr/share/doc/{name}/copyright")) as a, \
            open(os.path.join(SOURCE_DIR, "packaging", "copyright")) as b:
        assert a.read() == b.read()


def test_lintian_finds_no_error_and_no_warning(debs):
    """Each override the packages carry (packaging/lintian/) states its reason in a comment."""
    result = subprocess.run(["lintian", "--fail-on", "error,warning", *[deb for deb, _ in debs.values()]],
                            capture_output=True, text=True, timeout=600)
    findings = [line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert findings == [] and result.returncode == 0, result.stdout + result.stderr
    for name in debs:
        with open(os.path.join(SOURCE_DIR, "packaging", "lintian", name)) as f:
            lines = f.read().splitlines()
        for i, line in enumerate(lines):
            if line and not line.startswith("#"):
                assert i > 0 and lines[i - 1].startswith("#"), f"{name}: an override without its reason: {line}"


# Each program's manual page is written from its --help: a few of the options it documents.
MANUAL_PAGES = [
    ("tulvex-desktop", "tulvex", ["--version", "101"]),
    ("tulvex-desktop", "tulvex-bridge", ["--ca-file", "--body-limit", "replay_request"]),
    ("tulvex-server", "tulvex-server", ["--domain", "--max-connections", "--cluster-secret-file"]),
]


@pytest.mark.parametrize("package,program,mentions", MANUAL_PAGES, ids=[p for _, p, _ in MANUAL_PAGES])
def test_manual_page_describes_the_program(debs, package, program, mentions):
    _, root = debs[package]
    with gzip.open(os.path.join(root, f"usr/share/man/man1/{program}.1.gz"), "rt") as f:
        page = f.read()
    text = page.replace("\\-", "-")
    assert re.search(rf'^\.TH {re.escape(program.upper())} "1" .* "{re.escape(program)} 0\.1\.0"', text, re.M), \
        text[:400]
    assert re.search(rf"^\.SH NAME\n{re.escape(program)} - \S", text, re.M), text[:800]
    for word in mentions:
        assert word in text, (program, word)
    version = subprocess.run([os.path.join(root, "usr/bin", program), "--version"], capture_output=True,
                             text=True, timeout=30)
    assert (version.returncode, version.stdout) == (0, f"{program} 0.1.0\n")


def test_copyright_names_every_runtime_dependency_of_the_ui(debs):
    """The UI's runtime dependencies end up in the executable; each needs its own Files paragraph."""
    with open(os.path.join(SOURCE_DIR, "ui", "package.json")) as f:
        dependencies = json.load(f)["dependencies"]
    with open(os.path.join(debs["tulvex-desktop"][1], "usr/share/doc/tulvex-desktop/copyright")) as f:
        copyright_text = f.read()
    assert copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    paragraphs = re.findall(r"^Files: (.*)\n(?:[^\n]+\n)*?License: (\S+)", copyright_text, re.M)
    licensed = {files: licence for files, licence in paragraphs}
    assert licensed.get("*") == "MIT"
    for name in dependencies:
        assert f"ui/node_modules/{name}/*" in licensed, name
    # Every licence named is given in full.
    for licence in set(licensed.values()):
        assert re.search(rf"^License: {re.escape(licence)}\n ", copyright_text, re.M), licence


def test_deb_installs_the_app_its_icons_and_desktop_entry(display, debs, tmpdir_path):
    deb, root = debs["tulvex-desktop"]
    depends = control_fields(deb)["Depends"]
    for lib in ["libwebkit2gtk-4.1-0", "libgtk-3-0", "libbrotli1", "libssl3"]:
        assert lib in depends, depends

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
