"""Shared fixtures: the headless bridge as a child process, spoken to one JSON line at a time."""
import itertools
import json
import os
import queue
import subprocess
import threading

import pytest

from private_home import private_home  # noqa: F401 (an autouse fixture)

BUILD_DIR = os.environ.get("TULVEX_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))



class Bridge:
    """A running tulvex-bridge. `call` sends one command and waits for the answer with the same id."""

    def __init__(self, extra_args=(), env=None):
        self.proc = subprocess.Popen(
            [os.path.join(BUILD_DIR, "tulvex-bridge"), *extra_args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0, env=env)
        self._ids = itertools.count(1)
        self._answers = {}
        self._lines = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(line.decode("utf-8"))
        self._lines.put(None)

    def send_raw(self, line: str):
        self.proc.stdin.write(line.encode("utf-8") + b"\n")
        self.proc.stdin.flush()

    def next_line(self, timeout=30):
        line = self._lines.get(timeout=timeout)
        if line is None:
            raise EOFError("bridge closed its output")
        assert line.endswith("\n")
        return line[:-1]

    def start(self, cmd, args=None):
        """Sends a call without waiting; returns its id."""
        call_id = next(self._ids)
        msg = {"id": call_id, "cmd": cmd}
        if args is not None:
            msg["args"] = args
        self.send_raw(json.dumps(msg))
        return call_id

    def wait(self, call_id, timeout=30):
        """The answer to `call_id` as (ok, value): value is the result or the error text."""
        while call_id not in self._answers:
            answer = json.loads(self.next_line(timeout))
            self._answers[answer["id"]] = answer
        answer = self._answers.pop(call_id)
        return ("ok" in answer, answer["ok"] if "ok" in answer else answer["err"])

    def call(self, cmd, args=None, timeout=30):
        return self.wait(self.start(cmd, args), timeout)

    def ok(self, cmd, args=None, timeout=30):
        ok, value = self.call(cmd, args, timeout)
        assert ok, f"{cmd} failed: {value}"
        return value

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


@pytest.fixture
def bridge():
    b = Bridge()
    yield b
    b.close()
