"""Fixtures: tulvex-server processes, each stopped by SIGTERM at the end and required to exit 0 with
nothing on stderr but its own lines (a sanitizer report fails the test)."""
import os

import pytest

from peers import Server


@pytest.fixture(scope="session", autouse=True)
def private_home(tmp_path_factory):
    """Every program these tests start has a home and a settings folder of its own: no test reads or
    changes the settings of the user who runs it."""
    home = tmp_path_factory.mktemp("home")
    saved = {k: os.environ.get(k) for k in ("HOME", "XDG_CONFIG_HOME")}
    os.environ.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"))
    yield home
    for k, v in saved.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v


@pytest.fixture
def start():
    started = []

    def go(*args, **kwargs):
        s = Server(*args, **kwargs)
        started.append(s)
        return s
    yield go
    for s in started:
        code = s.stop()
        assert code == 0, f"exit status {code}; stderr: {s.errors[-30:]}"
        assert not any("Sanitizer" in e or "runtime error" in e for e in s.errors), s.errors[-30:]


@pytest.fixture
def server(start):
    return start("--request-timeout", "5")
