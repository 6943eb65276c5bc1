#!/usr/bin/env python3
"""Start-up time, idle memory and the time to the first answer on the link of the real
launcher, under a virtual display, each as a ratio against the same figure of its floor: a bare
web view window set up as the launcher sets up its own (tests/bench/webview_baseline.cpp), or,
for the link, a plain C program that binds a socket and answers the framed ping
(tests/bench/link_echo_server.c).

    xvfb-run -a python3 desktop_bench.py cold-start <orvane> <baseline> <runs> <target ratio> [<floor page folder> [<baseline loading the launcher's libraries>]]
    xvfb-run -a python3 desktop_bench.py idle-memory <orvane> <baseline> <runs> <target ratio> [idle s] [--background] [--floor <floor page folder> [<baseline loading the launcher's libraries>]]
    xvfb-run -a python3 desktop_bench.py exec-to-ping <orvane> <echo program> <runs> <target ratio> [<echo loading the launcher's libraries>]

cold-start: the time from starting the program until it says "first page drawn" (the launcher
in its log once the main window's page has put the interface into #root and drawn two frames
since; the baseline on its output after two frames), each run with fresh data folders. One run
of each first warms the file cache and the session's services and is not counted; the figure
is the ratio of the medians of the others. Given the folder of the floor page (ui/bench/floor,
built: the interface's libraries alone, drawing one line), the bare window showing it is timed
alike and shown beside: the floor that those libraries set; given also the bare window built to
load every shared library the launcher loads, that window showing the floor page as well: the
floor that the interface's libraries and the launcher's set together.

idle-memory: after the first page is drawn (with --background: after the launcher's socket
answered a ping; its window stays hidden) and the program has been idle for a few seconds, the
private dirty memory (/proc/<pid>/smaps_rollup) of the program and every process below it
(WebKit's web and network processes), summed; the ratio of the medians against the bare window,
shown, or hidden with --background as the launcher's is. PSS is printed beside it but not
judged: it moves with whatever else maps the same libraries. With --floor, beside it the same
for the bare window showing the floor page (hidden with --background), and, given the bare
window built to load every shared library the launcher loads, the same for that window showing
the floor page: the floor that the interface's libraries and the launcher's set together.

exec-to-ping: from starting `orvane --background` (or the C program) until its socket has
answered one framed ping; both are polled alike, every millisecond. Beside it, the same C
program linked with every shared library the launcher loads: the floor that loading them sets.

The launcher's and the baseline's runs alternate, all on one private session bus
(dbus-run-session) whose on-demand services keep their files in a throw-away folder as well.
Prints the figure in one line; exit status 3 when the launcher misses its target.
"""

import os
import re
import select
import socket
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from orvane_sandbox import (Sandbox, descendants, end_launcher, memory_kib, process_name,  # noqa: E402
                            run_in_session, session_sandbox, start_launcher)

DRAWN = "first page drawn"
LOADED = "page loaded"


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


PING = b'{"id":"bench","type":"ping"}'


def ping_when_up(path, proc, timeout=60):
    """Connects to the socket at `path` as soon as it accepts, sends one framed ping and waits for
    one whole frame back; time.monotonic() when it arrived."""
    deadline = time.monotonic() + timeout
    frame = struct.pack("<I", len(PING)) + PING
    while True:
        if proc.poll() is not None:
            raise RuntimeError(f"the program ended with status {proc.returncode} before answering a ping")
        if time.monotonic() > deadline:
            raise RuntimeError(f"no answer on {path} within {timeout} s")
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
        except OSError:
            s.close()
            time.sleep(0.001)
            continue
        with s:
            s.settimeout(max(deadline - time.monotonic(), 0.1))
            s.sendall(frame)
            got = b""
            while len(got) < 4 or len(got) < 4 + struct.unpack("<I", got[:4])[0]:
                more = s.recv(65536)
                if not more:
                    raise RuntimeError("the socket closed before answering the ping")
                got += more
            return time.monotonic()


def private_dirty_kib(pid):
    """Memory that `pid` alone has written (Private_Dirty, /proc/<pid>/smaps_rollup) in KiB, or
    None: its heaps, stacks, caches and the pages of libraries it relocated, which no other
    process shares and the file cache cannot drop."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            return sum(int(line.split()[1]) for line in f if line.startswith("Private_Dirty:"))
    except OSError:
        return None


def memory_of_tree(pid):
    """[(process name, PSS KiB, private dirty KiB)] of `pid` and every process below it. PSS
    shares each library page among the processes that map it, so other programs using the same
    libraries (other WebKit programs on a busy machine) move it between runs; the private dirty
    part is what they do not move, and the figure is judged on it."""
    memory = []
    for p in [pid] + descendants(pid):
        pss, rss = memory_kib(p)
        memory.append((process_name(p), pss if pss is not None else rss, private_dirty_kib(p) or 0))
    return memory


def spread(values, unit, digits=0):
    """"N runs, min-max unit" of a figure's runs: the spread beside its median."""
    low, high = min(values), max(values)
    return f"{len(values)} runs, {low:.{digits}f}-{high:.{digits}f}{unit}"


def one_run(program, is_launcher, idle_seconds=None, args=(), until="drawn"):
    """Starts the program in fresh folders and waits until it has drawn its first page (`until`
    "drawn"), loaded it ("loaded", the bare window only) or answered a ping on its socket
    ("ping"); returns (ms until then as seen from here, ms the launcher logged or None,
    [(process name, PSS KiB, private dirty KiB)] after the idle time or None)."""
    sandbox = Sandbox(prefix="orvane-bench-")
    output = open(os.path.join(sandbox.root, "output.log"), "wb")
    proc = None
    try:
        logged = None
        if is_launcher:
            started = time.monotonic()
            proc = start_launcher(program, sandbox.env, output, args)
        elif until == "ping":
            started = time.monotonic()
            proc = subprocess.Popen([program, sandbox.socket], env=sandbox.env, stdout=output, stderr=output,
                                    stdin=subprocess.DEVNULL, start_new_session=True)
        else:
            started = time.monotonic()
            proc = subprocess.Popen([program, *args], env=sandbox.env, stdout=subprocess.PIPE, stderr=output,
                                    stdin=subprocess.DEVNULL, start_new_session=True)
        if until == "ping":
            seen = ping_when_up(sandbox.socket, proc)
        elif is_launcher:
            line, seen = sandbox.wait_for_log(DRAWN, proc, timeout=60)
            logged = re.search(r"first page drawn in (\d+) ms", line)
        else:
            _, seen = wait_for_output(proc, LOADED if until == "loaded" else DRAWN, timeout=60)
        memory = None
        if idle_seconds is not None:
            time.sleep(idle_seconds)
            memory = memory_of_tree(proc.pid)
        return (seen - started) * 1000, int(logged.group(1)) if logged else None, memory
    finally:
        if proc:
            end_launcher(proc)
            if proc.stdout:
                proc.stdout.close()
        output.close()
        sandbox.remove()


def verdict(ratio, target):
    ok = ratio <= target
    return ok, f"{ratio:.3f} (target <= {target:g}) {'ok' if ok else 'MISSED'}"


FLOOR_PAGE = "the bare window showing the interface's libraries alone (React, the router, the query library)"


def cold_start(orvane, baseline, runs, target, floor_page=None, loaded=None):
    floor_args = (floor_page,) if floor_page else None
    loaded = loaded if floor_args else None
    one_run(orvane, True)  # warm-up
    one_run(baseline, False)
    if floor_args:
        one_run(baseline, False, args=floor_args)
    if loaded:
        one_run(loaded, False, args=floor_args)
    seen, logged, floor, libraries, with_loaded = [], [], [], [], []
    for _ in range(runs):
        ms, own, _ = one_run(orvane, True)
        seen.append(ms)
        if own is not None:
            logged.append(own)
        floor.append(one_run(baseline, False)[0])
        if floor_args:
            libraries.append(one_run(baseline, False, args=floor_args)[0])
        if loaded:
            with_loaded.append(one_run(loaded, False, args=floor_args)[0])
    ours, base = statistics.median(seen), statistics.median(floor)
    ok, text = verdict(ours / base, target)
    own = f"; {statistics.median(logged):.0f} ms by the launcher's own clock" if logged else ""
    beside = ""
    if libraries:
        lib = statistics.median(libraries)
        beside = f"; {FLOOR_PAGE} {lib:.0f} ms, {lib / base:.3f} times the bare window, ours {ours / lib:.2f} times that"
    if with_loaded:
        lib = statistics.median(with_loaded)
        beside += (f"; the same in the bare window loading the launcher's shared libraries {lib:.0f} ms, "
                   f"{lib / base:.3f} times the bare window, ours {ours / lib:.2f} times that")
    return ok, (f"exec to first page drawn (first run's welcome page) vs a bare web view window: {text}   [medians: "
                f"{ours:.0f} ms{own}, bare window {base:.0f} ms{beside}; spread: ours {spread(seen, ' ms')}, "
                f"bare window {spread(floor, ' ms')}]")


def idle_memory(orvane, baseline, runs, target, idle_seconds, background, floor_page=None, loaded=None):
    """Judged on private dirty memory (see memory_of_tree), PSS beside it. With --background the
    bare window is hidden too, as the launcher's is."""
    ours_dirty, ours_pss, base_dirty, base_pss, libraries, with_loaded, last = [], [], [], [], [], [], []
    args, until = (("--background",), "ping") if background else ((), "drawn")
    base_args, base_until = (("--hidden",), "loaded") if background else ((), "drawn")
    # The floor page as the launcher's page is: hidden with --background.
    floor_args, floor_until = (("--hidden", floor_page), "loaded") if background else ((floor_page,), "drawn")
    for _ in range(runs):
        last = one_run(orvane, True, idle_seconds, args=args, until=until)[2]
        ours_dirty.append(sum(m[2] for m in last) / 1024)
        ours_pss.append(sum(m[1] for m in last) / 1024)
        bare = one_run(baseline, False, idle_seconds, args=base_args, until=base_until)[2]
        base_dirty.append(sum(m[2] for m in bare) / 1024)
        base_pss.append(sum(m[1] for m in bare) / 1024)
        if floor_page:
            page = one_run(baseline, False, idle_seconds, args=floor_args, until=floor_until)[2]
            libraries.append(sum(m[2] for m in page) / 1024)
        if floor_page and loaded:
            page = one_run(loaded, False, idle_seconds, args=floor_args, until=floor_until)[2]
            with_loaded.append(sum(m[2] for m in page) / 1024)
    ours, base = statistics.median(ours_dirty), statistics.median(base_dirty)
    ok, text = verdict(ours / base, target)
    pss, pss_base = statistics.median(ours_pss), statistics.median(base_pss)
    parts = ", ".join(f"{name} {dirty / 1024:.1f}" for name, _, dirty in last)
    shown = "hidden" if background else "shown"
    what = "with --background, vs the bare window hidden" if background else "window shown, vs the bare window shown"
    beside = ""
    if libraries:
        lib = statistics.median(libraries)
        beside = (f"; {FLOOR_PAGE}, {shown}, {lib:.1f} MiB, {lib / base:.3f} times the bare window, "
                  f"ours {ours / lib:.3f} times that")
    if with_loaded:
        lib = statistics.median(with_loaded)
        beside += (f"; the same, {shown}, in the bare window loading the launcher's shared libraries, {lib:.1f} MiB, "
                   f"{lib / base:.3f} times the bare window, ours {ours / lib:.3f} times that")
    return ok, (f"idle private dirty memory of the launcher and its web processes, {what}: {text}   "
                f"[medians after {idle_seconds:g} s idle: {ours:.1f} MiB, bare window {base:.1f} MiB{beside}; spread: ours "
                f"{spread(ours_dirty, ' MiB', 1)}, bare window {spread(base_dirty, ' MiB', 1)}; PSS beside it (moves with "
                f"what else maps the same libraries): {pss:.1f} MiB against {pss_base:.1f} MiB, {pss / pss_base:.3f} times; "
                f"last run's private dirty MiB: {parts}]")


def exec_to_ping(orvane, echo, runs, target, loaded=None):
    """`loaded`: the C program linked with every library the launcher loads, shown beside."""
    one_run(orvane, True, args=("--background",), until="ping")  # warm-up
    one_run(echo, False, until="ping")
    if loaded:
        one_run(loaded, False, until="ping")
    seen, floor, floor_loaded = [], [], []
    for _ in range(runs):
        seen.append(one_run(orvane, True, args=("--background",), until="ping")[0])
        floor.append(one_run(echo, False, until="ping")[0])
        if loaded:
            floor_loaded.append(one_run(loaded, False, until="ping")[0])
    ours, base = statistics.median(seen), statistics.median(floor)
    ok, text = verdict(ours / base, target)
    beside = ""
    if floor_loaded:
        lib = statistics.median(floor_loaded)
        beside = (f"; the same C server loading the shared libraries the launcher loads at exec (its desktop module's "
                  f"come later) {lib:.1f} ms, {lib / base:.2f} times the C server, ours {ours / lib:.2f} times that")
    return ok, (f"exec to the link answering a ping (--background) vs a minimal C socket server: {text}   "
                f"[medians: {ours:.1f} ms, C server {base:.1f} ms{beside}; spread: ours {spread(seen, ' ms', 1)}, "
                f"C server {spread(floor, ' ms', 1)}]")


def main():
    args = sys.argv[1:]
    if len(args) < 5 or args[0] not in ("cold-start", "idle-memory", "exec-to-ping"):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    mode, orvane, baseline = args[0], os.path.abspath(args[1]), os.path.abspath(args[2])
    runs, target = int(args[3]), float(args[4])
    rest = args[5:]
    background = "--background" in rest
    rest = [a for a in rest if a != "--background"]
    floor_page = loaded = None
    if "--floor" in rest:
        at = rest.index("--floor")
        floor_page = os.path.abspath(rest[at + 1])
        end = at + 2
        if end < len(rest) and not rest[end].startswith("--"):
            loaded = os.path.abspath(rest[end])
            end += 1
        del rest[at:end]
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
        pages = [os.path.abspath(a) for a in rest[:2]]
        ok, line = cold_start(orvane, baseline, runs, target, *pages)
    elif mode == "exec-to-ping":
        ok, line = exec_to_ping(orvane, baseline, runs, target, os.path.abspath(rest[0]) if rest else None)
    else:
        ok, line = idle_memory(orvane, baseline, runs, target, float(rest[0]) if rest else 10.0, background, floor_page, loaded)
    with open(os.path.join(session.root, "figure.txt"), "w") as f:
        f.write(line + "\n")
    return 0 if ok else 3


if __name__ == "__main__":
    sys.exit(main())
