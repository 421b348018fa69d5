"""Pytest fixtures for the real peers of a tunnel: the scripted tunnel server and a local HTTP service.
Import them into a test module (or conftest) to use them."""
import pytest

from local_service import LocalService
from tunnel_server import TunnelServer


@pytest.fixture
def service():
    s = LocalService()
    yield s
    s.stop()


@pytest.fixture
def servers():
    """Starts tunnel servers on demand; checks at the end that the client broke no protocol rule."""
    started = []

    def start(**kwargs):
        s = TunnelServer(**kwargs)
        started.append(s)
        return s
    yield start
    for s in started:
        s.stop()
    for s in started:
        assert s.violations == []
