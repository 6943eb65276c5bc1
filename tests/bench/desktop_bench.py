#!/usr/bin/env python3
"""Start-up time and idle memory of the real launcher, under a virtual display.

    xvfb-run -a python3 desktop_bench.py cold-start <orvane> <runs> <target ms>
    xvfb-run -a python3 desktop_bench.py idle-memory <orvane> <runs> <target MiB> [idle seconds]

cold-start: the time from starting `orvane` until its log says "first page drawn" (the shell
writes that line once the main window's page has put the interface into #root and drawn two
frames since), each run with fresh data folders. One run first warms the file cache and the
session's services and is not counted; the figure is the median of the others.

idle-memory: after the first page is drawn and the launcher has been idle for a few seconds,
the proportional set size (PSS, /proc/<pid>/smaps_rollup) of the launcher and every process
below it (WebKit's web and network processes), summed; the median of the runs.

Every run happens on one private session bus (dbus-run-session), whose on-demand services keep
their files in a throw-away folder as well. Prints one line per figure; exit status 3 when the
figure misses its target.
"""

import os
import re
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from orvane_sandbox import (Sandbox, descendants, end_launcher, memory_kib, process_name,  # noqa: E402
                            processes_using, run_in_session, session_sandbox, start_launcher)

DRAWN = "first page drawn in"


def one_run(orvane, idle_seconds=None):
    """Starts the launcher in fresh folders; returns (ms until drawn as seen from here, ms the
    launcher logged, memory by process or None)."""
    sandbox = Sandbox(prefix="orvane-bench-")
    output = open(os.path.join(sandbox.root, "output.log"), "wb")
    launcher = None
    try:
        started = time.monotonic()
        launcher = start_launcher(orvane, sandbox.env, output)
        line, seen = sandbox.wait_for_log(DRAWN, launcher, timeout=60)
        logged = re.search(r"first page drawn in (\d+) ms", line)
        memory = None
        if idle_seconds is not None:
            time.sleep(idle_seconds)
            memory = []
            for pid in [launcher.pid] + descendants(launcher.pid):
                pss, rss = memory_kib(pid)
                memory.append((process_name(pid), pss if pss is not None else rss))
        return (seen - started) * 1000, int(logged.group(1)) if logged else None, memory
    finally:
        if launcher:
            end_launcher(launcher)
        output.close()
        sandbox.remove()


def cold_start(orvane, runs, target_ms):
    one_run(orvane)  # warm-up
    seen, logged = [], []
    for _ in range(runs):
        ms, own, _ = one_run(orvane)
        seen.append(ms)
        if own is not None:
            logged.append(own)
    median = statistics.median(seen)
    ok = median <= target_ms
    own = f", {statistics.median(logged):.0f} ms by the launcher's own clock" if logged else ""
    print(f"cold start to first page drawn: {median:.0f} ms (target <= {target_ms:.0f} ms) {'ok' if ok else 'MISSED'}"
          f"   [median of {runs} runs{own}; runs: {', '.join(f'{m:.0f}' for m in seen)} ms]")
    return 0 if ok else 3


def idle_memory(orvane, runs, target_mib, idle_seconds):
    totals, last = [], []
    for _ in range(runs):
        _, _, memory = one_run(orvane, idle_seconds)
        totals.append(sum(kib for _, kib in memory))
        last = memory
    median = statistics.median(totals) / 1024
    ok = median <= target_mib
    parts = ", ".join(f"{name} {kib / 1024:.0f}" for name, kib in last)
    print(f"idle memory (PSS) of the launcher and its web processes: {median:.0f} MiB (target <= {target_mib:.0f} MiB) "
          f"{'ok' if ok else 'MISSED'}   [median of {runs} runs after {idle_seconds:g} s idle; last run in MiB: {parts}]")
    return 0 if ok else 3


def main():
    args = sys.argv[1:]
    if len(args) < 4 or args[0] not in ("cold-start", "idle-memory"):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    mode, orvane, runs, target = args[0], os.path.abspath(args[1]), int(args[2]), float(args[3])
    if session_sandbox() is None:
        # Again, inside a private session bus whose services live in a throw-away folder.
        session = Sandbox(prefix="orvane-bench-session-")
        try:
            status = run_in_session(session, [sys.executable, os.path.abspath(__file__), *args])
        finally:
            deadline = time.monotonic() + 10
            while processes_using(session.root) and time.monotonic() < deadline:
                time.sleep(0.2)
            session.remove()
        return status
    if mode == "cold-start":
        return cold_start(orvane, runs, target)
    return idle_memory(orvane, runs, target, float(args[4]) if len(args) > 4 else 5.0)


if __name__ == "__main__":
    sys.exit(main())
