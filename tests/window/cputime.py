"""CPU time of a process and everything it started, read from /proc: for the idle checks of the window
(tests/window) and its benchmark (bench/window_idle.py)."""
import os
import time

TICK = os.sysconf("SC_CLK_TCK")


def descendants(pid):
    """`pid` and every process below it, found through /proc/<pid>/task/*/children."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except FileNotFoundError:
            pass
    return found


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except FileNotFoundError:
        return "?"


def cpu_seconds(pid):
    """User plus system time of one process, in seconds; 0 once it has gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except FileNotFoundError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def busy_share(pid, seconds):
    """The share of one core that `pid` and its descendants used over `seconds` of wall time, in all and
    by process: (total, {"name pid": share})."""
    pids = descendants(pid)
    start = {p: cpu_seconds(p) for p in pids}
    began = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - began
    shares = {f"{name_of(p)} {p}": max(0.0, cpu_seconds(p) - start[p]) / wall for p in pids}
    return sum(shares.values()), shares
