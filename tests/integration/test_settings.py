"""Settings kept on request, through the bridge: get_settings / save_settings, the file in the folder given
by --config-dir (the window's is $XDG_CONFIG_HOME/tulvex), and the token in a Secret Service
(gnome-keyring on a private session bus) or, where none answers, not kept at all. Without --config-dir the
bridge starts empty and leaves the user's settings alone."""
import json
import os
import re
import shutil
import stat
import subprocess
import time

import pytest

from conftest import Bridge

DEFAULTS = {"auto_reconnect": False, "remember": False, "token_storage": True, "problem": None}


def environment(config_home, **extra):
    """The bridge's environment: a private settings folder, and no session bus unless one is given."""
    env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY")}
    env.update(XDG_CONFIG_HOME=str(config_home), HOME=str(config_home.parent), **extra)
    return env


class Run:
    """One bridge process at a time on the same settings folder, as one start of the app after another.
    The folder is the window's, $XDG_CONFIG_HOME/tulvex, given to the bridge by --config-dir."""

    def __init__(self, env):
        self.env = env
        self.config_dir = os.path.join(env["XDG_CONFIG_HOME"], "tulvex")
        self.bridge = None

    def start(self, *args):
        self.stop()
        self.bridge = Bridge(["--config-dir", self.config_dir, *args], env=self.env)
        return self.bridge

    def stop(self):
        if self.bridge:
            self.bridge.close()
            self.stderr = self.bridge.proc.stderr.read().decode()
            self.bridge = None


@pytest.fixture
def run(tmp_path):
    r = Run(environment(tmp_path / "config"))
    yield r
    r.stop()


def settings_file(env):
    return os.path.join(env["XDG_CONFIG_HOME"], "tulvex", "settings.json")


def test_nothing_is_kept_unless_asked(run):
    b = run.start()
    assert b.ok("get_settings") == DEFAULTS
    b.ok("save_server_config", {"url": "ws://kept.example:8080", "authToken": "tok"})
    run.start()
    assert run.bridge.ok("get_server_config") is None
    assert not os.path.exists(os.path.dirname(settings_file(run.env)))


def test_remembered_url_survives_a_restart_and_forgetting_deletes_it(run):
    b = run.start()
    b.ok("save_server_config", {"url": " ws://kept.example:8080 ", "authToken": "s3cret-token"})
    # No secret store answers here: the URL is kept, the token is not, and the answer says so.
    assert b.ok("save_settings", {"remember": True}) == {**DEFAULTS, "remember": True, "token_storage": False}
    path = settings_file(run.env)
    with open(path) as f:
        text = f.read()
    assert json.loads(text) == {"remember": True, "auto_reconnect": False, "server_url": " ws://kept.example:8080 "}
    assert "s3cret-token" not in text
    assert os.stat(path).st_mode & 0o777 == 0o600
    assert os.listdir(os.path.dirname(path)) == ["settings.json"], "no temporary file left behind"

    # Later saves and creates are kept too, as typed.
    b.ok("save_server_config", {"url": "wss://second.example", "authToken": ""})
    b.ok("save_settings", {"autoReconnect": True})
    run.start()
    assert run.bridge.ok("get_settings") == {**DEFAULTS, "remember": True, "auto_reconnect": True,
                                             "token_storage": False}
    assert run.bridge.ok("get_server_config") == {"url": "wss://second.example", "auth_token": ""}

    # Turning it off deletes the file; the next start has nothing.
    assert run.bridge.ok("save_settings", {"remember": False})["remember"] is False
    assert not os.path.exists(path)
    run.start()
    assert run.bridge.ok("get_settings") == DEFAULTS
    assert run.bridge.ok("get_server_config") is None


def test_turning_it_on_says_at_once_that_no_token_can_be_kept(run):
    b = run.start()
    assert b.ok("save_settings", {"remember": True}) == {**DEFAULTS, "remember": True, "token_storage": False}
    with open(settings_file(run.env)) as f:
        assert json.load(f) == {"remember": True, "auto_reconnect": False}
    run.start()
    assert run.bridge.ok("get_server_config") is None
    assert run.bridge.ok("get_settings")["remember"] is True


@pytest.mark.parametrize("content", [b"{not json", b'{"remember":"yes"}', b"[1,2]", b"\xff\xfe"])
def test_a_damaged_file_is_reported_once_and_ignored(run, content):
    path = settings_file(run.env)
    os.makedirs(os.path.dirname(path))
    with open(path, "wb") as f:
        f.write(content)
    b = run.start()
    first = b.ok("get_settings")
    assert first["remember"] is False
    assert first["problem"].startswith(f"The kept settings in {path} could not be read (")
    assert first["problem"].endswith("); they were ignored.")
    assert b.ok("get_settings")["problem"] is None, "reported once"
    assert b.ok("get_server_config") is None
    # Asking again writes a good file over it.
    b.ok("save_server_config", {"url": "ws://a:1", "authToken": ""})
    b.ok("save_settings", {"remember": True})
    run.stop()
    assert run.stderr.count("could not be read") == 1
    run.start()
    assert run.bridge.ok("get_settings")["problem"] is None
    assert run.bridge.ok("get_server_config") == {"url": "ws://a:1", "auth_token": ""}


@pytest.mark.parametrize("args,reason", [
    ({"remember": "yes"}, 'invalid args `remember` for command `save_settings`: expected a boolean, found a string `"yes"`'),
    ({"autoReconnect": 1}, "invalid args `autoReconnect` for command `save_settings`: expected a boolean, found"),
    # A setting under another spelling would change nothing: refused, never answered as saved.
    ({"auto_reconnect": True}, "invalid args `auto_reconnect` for command `save_settings`: command save_settings takes no key auto_reconnect"),
    ({"remember": True, "rememberMe": False}, "invalid args `rememberMe` for command `save_settings`"),
])
def test_save_settings_takes_its_booleans_only(run, args, reason):
    b = run.start()
    ok, err = b.call("save_settings", args)
    assert not ok and err.startswith(reason), err
    assert b.ok("save_settings", {}) == DEFAULTS, "either key may be left out"
    assert b.ok("get_settings") == DEFAULTS


# ---- with a Secret Service ----

@pytest.fixture
def keyring(tmp_path):
    """gnome-keyring's Secret Service on a private session bus, its keyring unlocked in the test's folder."""
    if not shutil.which("gnome-keyring-daemon") or not shutil.which("dbus-daemon"):
        pytest.skip("gnome-keyring-daemon or dbus-daemon is not installed")
    home = tmp_path / "home"
    (home / "config").mkdir(parents=True)
    env = environment(home / "config", XDG_DATA_HOME=str(home / "data"), XDG_RUNTIME_DIR=str(tmp_path))
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    daemon = None
    try:
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                  env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        daemon.stdin.write(b"keyring-password")
        daemon.stdin.close()
        owned = ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"]
        end = time.monotonic() + 10
        while "true" not in subprocess.run(owned, env=env, capture_output=True, text=True).stdout:
            if time.monotonic() > end or daemon.poll() is not None:
                pytest.skip("gnome-keyring did not start its Secret Service here")
            time.sleep(0.05)
        yield env
    finally:
        for p in (daemon, bus):
            if p and p.poll() is None:
                p.terminate()
                p.wait(timeout=10)


def lookup(env):
    r = subprocess.run(["secret-tool", "lookup", "application", "dev.tulvex.desktop", "name", "auth-token"],
                       env=env, capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else None


def test_the_token_goes_to_the_secret_service_only(keyring):
    run = Run(keyring)
    try:
        b = run.start()
        b.ok("save_server_config", {"url": "ws://kept.example:8080", "authToken": "s3cret-token"})
        assert b.ok("save_settings", {"remember": True}) == {**DEFAULTS, "remember": True}
        assert lookup(keyring) == "s3cret-token"
        with open(settings_file(keyring)) as f:
            assert "s3cret-token" not in f.read()

        run.start()
        assert run.bridge.ok("get_server_config") == {"url": "ws://kept.example:8080", "auth_token": "s3cret-token"}
        # A new token replaces the old one; turning the option off deletes both.
        run.bridge.ok("save_server_config", {"url": "ws://kept.example:8080", "authToken": "second"})
        assert lookup(keyring) == "second"
        run.bridge.ok("save_settings", {"remember": False})
        assert lookup(keyring) is None
        assert not os.path.exists(settings_file(keyring))
        run.start()
        assert run.bridge.ok("get_server_config") is None
    finally:
        run.stop()


# ---- the bridge without --config-dir ----

def test_without_a_config_dir_the_bridge_starts_empty_and_leaves_the_users_settings_alone(run):
    # The window remembered a server in the user's settings folder.
    path = settings_file(run.env)
    os.makedirs(os.path.dirname(path))
    remembered = json.dumps({"remember": True, "auto_reconnect": True, "server_url": "ws://remembered.example:1"})
    with open(path, "w") as f:
        f.write(remembered)
    before = os.stat(path)

    b = Bridge(env=run.env)
    try:
        assert b.ok("get_server_config") is None
        assert b.ok("get_settings") == DEFAULTS
        b.ok("save_server_config", {"url": "ws://bridge.example:2", "authToken": ""})
        assert b.ok("save_settings", {"remember": True, "autoReconnect": True})["remember"] is True
        assert b.ok("get_server_config") == {"url": "ws://bridge.example:2", "auth_token": ""}
    finally:
        assert b.close() == 0
    with open(path) as f:
        assert f.read() == remembered
    assert os.stat(path).st_mtime_ns == before.st_mtime_ns
    assert os.listdir(os.path.dirname(path)) == ["settings.json"]

    # Given the folder, it reads and writes there.
    b = run.start()
    assert b.ok("get_server_config") == {"url": "ws://remembered.example:1", "auth_token": ""}
    b.ok("save_server_config", {"url": "ws://bridge.example:2", "authToken": ""})
    with open(path) as f:
        assert json.load(f)["server_url"] == "ws://bridge.example:2"


# ---- hostile forms of the settings folder ----

def vm_peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1))


def symlink_named_new(path):
    os.symlink(os.path.join(os.path.dirname(path), "..", "victim"), path + ".new")


def stale_open_new(path):
    with open(path + ".new", "w") as f:
        f.write("stale")
    os.chmod(path + ".new", 0o666)


def sparse_300_mb(path):
    with open(path, "wb") as f:
        f.truncate(300 << 20)


def fifo(path):
    os.mkfifo(path)


HOSTILE = [
    # (name, make it, the reason given at start or None, whether the settings can be kept over it)
    ("symlink named .new", symlink_named_new, None, True),
    ("stale 0666 .new", stale_open_new, None, True),
    ("300 MB sparse file", sparse_300_mb, "it is larger than 1 MiB", True),
    ("symlink to /dev/zero", lambda path: os.symlink("/dev/zero", path), "it is a symbolic link", True),
    ("FIFO", fifo, "it is a named pipe", True),
    ("directory", os.mkdir, "it is a folder", False),
]


@pytest.mark.parametrize("name,make,problem,keepable", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_a_hostile_settings_folder_neither_blocks_nor_grows_nor_is_written_through(run, name, make, problem,
                                                                                    keepable):
    path = settings_file(run.env)
    os.makedirs(os.path.dirname(path))
    victim = os.path.join(os.path.dirname(path), "..", "victim")
    with open(victim, "w") as f:
        f.write("precious")
    make(path)
    old_umask = os.umask(0)  # the bridge starts with an umask that keeps a stale file's 0666
    try:
        b = run.start()
    finally:
        os.umask(old_umask)
    view = b.ok("get_settings", timeout=10)  # start-up never waits on the file
    assert view["remember"] is False
    if problem:
        assert view["problem"] == f"The kept settings in {path} could not be read ({problem}); they were ignored."
    else:
        assert view["problem"] is None
    assert b.ok("get_server_config") is None
    assert vm_peak_kib(b.proc.pid) < 100 << 10, "the file was not read into memory"

    b.ok("save_server_config", {"url": "ws://a:1", "authToken": ""})
    ok, answer = b.call("save_settings", {"remember": True})
    if keepable:
        assert ok, answer
        st = os.lstat(path)
        assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600
        with open(path) as f:
            assert json.load(f) == {"remember": True, "auto_reconnect": False, "server_url": "ws://a:1"}
    else:
        assert not ok and answer.startswith(f"Could not keep the settings: {path}: "), answer
    with open(victim) as f:
        assert f.read() == "precious"
