#!/usr/bin/env python3
"""Start-up time and idle memory of the real launcher, under a virtual display, each beside the
same figure of a bare web view window (tests/bench/webview_baseline.cpp), the floor that
WebKitGTK itself sets on this machine.

    xvfb-run -a python3 desktop_bench.py cold-start <orvane> <baseline> <runs> <target ms>
    xvfb-run -a python3 desktop_bench.py idle-memory <orvane> <baseline> <runs> <target MiB> [idle seconds]

cold-start: the time from starting the program until it says "first page drawn" (the launcher
in its log once the main window's page has put the interface into #root and drawn two frames
since; the baseline on its output after two frames), each run with fresh data folders. One run
of each first warms the file cache and the session's services and is not counted; the figure
is the median of the others.

idle-memory: after the first page is drawn and the program has been idle for a few seconds,
the proportional set size (PSS, /proc/<pid>/smaps_rollup) of the program and every process
below it (WebKit's web and network processes), summed; the median of the runs.

The launcher's and the baseline's runs alternate, all on one private session bus
(dbus-run-session) whose on-demand services keep their files in a throw-away folder as well.
Prints the figure in one line; exit status 3 when the launcher misses its target.
"""

import os
import re
import select
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from orvane_sandbox import (Sandbox, descendants, end_launcher, memory_kib, process_name,  # noqa: E402
                            run_in_session, session_sandbox, start_launcher)

DRAWN = "first page drawn"


def wait_for_output(proc, text, timeout):
    """Waits for a line holding `text` on the program's output; (line, time.monotonic() when seen)."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        ready, _, _ = select.select([proc.stdout], [], [], max(left, 0))
        if not ready:
            raise RuntimeError(f"no output line with {text!r} within {timeout} s")
        line = proc.stdout.readline().decode(errors="replace")
        if not line:
            raise RuntimeError(f"the program ended with status {proc.wait()} before printing {text!r}")
        if text in line:
            return line, time.monotonic()


def one_run(program, is_launcher, idle_seconds=None):
    """Starts the program in fresh folders; returns (ms until drawn as seen from here, ms the
    launcher logged or None, [(process name, PSS KiB)] after the idle time or None)."""
    sandbox = Sandbox(prefix="orvane-bench-")
    output = open(os.path.join(sandbox.root, "output.log"), "wb")
    proc = None
    try:
        started = time.monotonic()
        if is_launcher:
            proc = start_launcher(program, sandbox.env, output)
            line, seen = sandbox.wait_for_log(DRAWN, proc, timeout=60)
        else:
            proc = subprocess.Popen([program], env=sandbox.env, stdout=subprocess.PIPE, stderr=output,
                                    stdin=subprocess.DEVNULL, start_new_session=True)
            line, seen = wait_for_output(proc, DRAWN, timeout=60)
        logged = re.search(r"first page drawn in (\d+) ms", line)
        memory = None
        if idle_seconds is not None:
            time.sleep(idle_seconds)
            memory = []
            for pid in [proc.pid] + descendants(proc.pid):
                pss, rss = memory_kib(pid)
                memory.append((process_name(pid), pss if pss is not None else rss))
        return (seen - started) * 1000, int(logged.group(1)) if logged else None, memory
    finally:
        if proc:
            end_launcher(proc)
            if proc.stdout:
                proc.stdout.close()
        output.close()
        sandbox.remove()


def cold_start(orvane, baseline, runs, target_ms):
    one_run(orvane, True)  # warm-up
    one_run(baseline, False)
    seen, logged, floor = [], [], []
    for _ in range(runs):
        ms, own, _ = one_run(orvane, True)
        seen.append(ms)
        if own is not None:
            logged.append(own)
        floor.append(one_run(baseline, False)[0])
    median = statistics.median(seen)
    ok = median <= target_ms
    own = f"; {statistics.median(logged):.0f} ms by the launcher's own clock" if logged else ""
    return ok, (f"cold start to first page drawn: {median:.0f} ms (target <= {target_ms:.0f} ms) "
                f"{'ok' if ok else 'MISSED'}   [median of {runs} runs{own}; a bare web view window: "
                f"{statistics.median(floor):.0f} ms; runs: {', '.join(f'{m:.0f}' for m in seen)} ms]")


def idle_memory(orvane, baseline, runs, target_mib, idle_seconds):
    totals, floor, last = [], [], []
    for _ in range(runs):
        last = one_run(orvane, True, idle_seconds)[2]
        totals.append(sum(kib for _, kib in last))
        floor.append(sum(kib for _, kib in one_run(baseline, False, idle_seconds)[2]))
    median = statistics.median(totals) / 1024
    ok = median <= target_mib
    parts = ", ".join(f"{name} {kib / 1024:.0f}" for name, kib in last)
    return ok, (f"idle memory (PSS) of the launcher and its web processes: {median:.0f} MiB "
                f"(target <= {target_mib:.0f} MiB) {'ok' if ok else 'MISSED'}   [median of {runs} runs after "
                f"{idle_seconds:g} s idle; a bare web view window: {statistics.median(floor) / 1024:.0f} MiB; "
                f"last run in MiB: {parts}]")


def main():
    args = sys.argv[1:]
    if len(args) < 5 or args[0] not in ("cold-start", "idle-memory"):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    mode, orvane, baseline = args[0], os.path.abspath(args[1]), os.path.abspath(args[2])
    runs, target = int(args[3]), float(args[4])
    session = session_sandbox()
    if session is None:
        # Again, inside a private session bus whose services live in a throw-away folder. The
        # bus and its services talk on the standard outputs; that goes to a file, shown when
        # no figure came out.
        session = Sandbox(prefix="orvane-bench-session-")
        talk = os.path.join(session.root, "session.log")
        try:
            with open(talk, "wb") as out:
                status = run_in_session(session, [sys.executable, os.path.abspath(__file__), *args], stdout=out,
                                        stderr=subprocess.STDOUT)
            figure = os.path.join(session.root, "figure.txt")
            if os.path.exists(figure):
                with open(figure) as f:
                    print(f.read(), end="")
            else:
                with open(talk, errors="replace") as f:
                    sys.stderr.write(f.read())
        finally:
            session.remove_when_unused()
        return status
    if mode == "cold-start":
        ok, line = cold_start(orvane, baseline, runs, target)
    else:
        ok, line = idle_memory(orvane, baseline, runs, target, float(args[5]) if len(args) > 5 else 5.0)
    with open(os.path.join(session.root, "figure.txt"), "w") as f:
        f.write(line + "\n")
    return 0 if ok else 3


if __name__ == "__main__":
    sys.exit(main())
