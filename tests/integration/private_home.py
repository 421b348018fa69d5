"""The fixture that every Python suite which starts our programs uses: they get a home and a settings folder
of their own, so no test reads or changes the settings of the user who runs it. A conftest takes it with
`from private_home import private_home`."""
import os

import pytest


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
