"""Fixtures: tulvex-server processes, each stopped by SIGTERM at the end and required to exit 0 with
nothing on stderr but its own lines (a sanitizer report fails the test)."""
import os
import sys

import pytest

from peers import Server

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "integration"))
from private_home import private_home  # noqa: E402,F401 (an autouse fixture)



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
