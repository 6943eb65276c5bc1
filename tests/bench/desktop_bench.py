#!/usr/bin/env python3
"""Start-up time, idle memory and the time to the first answer on the link of the real
launcher, under a virtual display, each as a ratio against the same figure of its floor: a bare
web view window set up as the launcher sets up its own (tests/bench/webview_baseline.cpp), or,
for the link, a plain C program that binds a socket and answers the framed ping
(tests/bench/link_echo_server.c).

    xvfb-run -a python3 desktop_bench.py cold-start <orvane> <baseline> <runs> <target ratio> [<floor page folder> [<baseline loading the launcher's libraries>]] [--credential <orvane-bench-credential>]
    xvfb-run -a python3 desktop_bench.py idle-memory <orvane> <baseline> <runs> <target ratio> [idle s] [--background] [--floor <floor page folder> [<baseline loading the launcher's libraries>]]
    xvfb-run -a python3 desktop_bench.py exec-to-ping <orvane> <echo program> <runs> <target ratio> [<echo loading the launcher's libraries>]

cold-start: the time from starting the program until it says "first page drawn" (the launcher
in its log once the main window's page shows its first page with its data and has drawn two
frames since, with the page's route; the baseline on its output after two frames), for two
pages of the launcher, both against the stand-in web service: the first run's welcome page,
each run with fresh data folders, and, given --credential (tests/bench/seed_credential.cpp), a
returning user's home with its data: one home whose user has signed in before (first run done,
the session's refresh token in the secret store, the stand-in's demo account), started again
for each run. A run whose page is not the one meant fails the figure. One run of each first
warms the file cache and the session's services (and, for the returning user, leaves what a
start leaves) and is not counted; each figure is the ratio of the medians of the others. Given the folder of the floor page (ui/bench/floor,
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

import json
import os
import re
import select
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from orvane_sandbox import (Devservice, Sandbox, descendants, end_launcher, memory_kib, process_name,  # noqa: E402
                            run_in_session, session_sandbox, start_launcher, unlock_keyring)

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


def one_run(program, is_launcher, idle_seconds=None, args=(), until="drawn", home=None, env=None, route=None):
    """Starts the program in fresh folders (or, for the launcher, in the folders of `home`, a
    Sandbox kept from run to run, with `env` added to its environment) and waits until it has
    drawn its first page (`until` "drawn"; the launcher's must be at `route` when one is given),
    loaded it ("loaded", the bare window only) or answered a ping on its socket ("ping"); returns
    (ms until then as seen from here, ms the launcher logged or None, [(process name, PSS KiB,
    private dirty KiB)] after the idle time or None)."""
    sandbox = home or Sandbox(prefix="orvane-bench-")
    if home:
        shutil.rmtree(home.logs_dir, ignore_errors=True)  # the line looked for is this run's
    output = open(os.path.join(sandbox.root, "output.log"), "wb")
    proc = None
    try:
        logged = None
        if is_launcher:
            started = time.monotonic()
            proc = start_launcher(program, dict(sandbox.env, **(env or {})), output, args)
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
            shown = re.search(r" at (\S+)$", line.rstrip())
            if route and (not shown or shown.group(1) != route):
                warnings = [x for x in sandbox.log_text().splitlines() if "[warn]" in x or "[error]" in x]
                raise RuntimeError(f"the launcher's first page was {shown.group(1) if shown else 'not named'}, not {route}: "
                                   f"{line.strip()}; its warnings and errors: {warnings[-10:]}")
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
        if not home:
            sandbox.remove()


def verdict(ratio, target):
    ok = ratio <= target
    return ok, f"{ratio:.3f} (target <= {target:g}) {'ok' if ok else 'MISSED'}"


FLOOR_PAGE = "the bare window showing the interface's libraries alone (React, the router, the query library)"


# The stand-in's account of the returning user, and the pages each start must show.
DEMO_EMAIL = "bench@example.test"
WELCOME, HOME = "#/welcome", "#/main"


def returning_home():
    """The folders of a user who has signed in before: the first run done and the terms
    accepted (sign_in adds the session)."""
    home = Sandbox(prefix="orvane-bench-home-")
    os.makedirs(home.local, mode=0o700, exist_ok=True)
    with open(os.path.join(home.local, "settings.json"), "w") as f:
        json.dump({"firstrun.done": True, "consent.terms": {"version": "2026-10-15", "acceptedAt": "2026-10-20T08:00:00Z"}}, f)
    return home


def credential_tool(credential, home, *args, secret=b""):
    done = subprocess.run([credential, *args], input=secret, env=home.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        raise RuntimeError(f"{os.path.basename(credential)} {' '.join(args)}: {done.stdout.decode(errors='replace')}")


def signed_in_run(service, credential, home, run):
    """`run()` with a signed-in session of the stand-in's demo account in `home`: its refresh
    token in the secret store, as the launcher keeps it, for this run only. The secret store is
    the session bus's and so shared by every run: the first run's starts must find none, and a
    start ended while it replaced the token would leave a used one behind."""
    account = service.info["demoAccount"]
    session = service.api("POST", "/api/auth/login", {"email": account["email"], "password": account["password"],
                                                      "device": {"id": "dev_bench", "name": "bench"}})
    credential_tool(credential, home, "orvane/session", secret=session["refreshToken"].encode())
    try:
        return run()
    finally:
        credential_tool(credential, home, "--delete", "orvane/session")


def cold_start(session, orvane, baseline, runs, target, floor_page=None, loaded=None, credential=None):
    """Both pages against one stand-in web service on the session; the secret store is unlocked
    as a desktop log-in leaves it."""
    unlock_keyring(session)
    with open(os.path.join(session.root, "devservice.log"), "wb") as talk:
        service = Devservice(os.path.join(session.root, "devservice"), output=talk, demo_account=DEMO_EMAIL)
        home = None
        try:
            home = returning_home() if credential else None
            return timed_starts(orvane, baseline, runs, target, service, credential, home, floor_page, loaded)
        finally:
            if home:
                home.remove()
            service.stop()


def timed_starts(orvane, baseline, runs, target, service, credential, home, floor_page, loaded):
    floor_args = (floor_page,) if floor_page else None
    loaded = loaded if floor_args else None
    env = service.env()
    first_run = lambda: one_run(orvane, True, env=env, route=WELCOME)  # noqa: E731
    returning = lambda: signed_in_run(service, credential, home,  # noqa: E731
                                      lambda: one_run(orvane, True, home=home, env=env, route=HOME))
    first_run()  # warm-up
    if home:
        returning()
    one_run(baseline, False)
    if floor_args:
        one_run(baseline, False, args=floor_args)
    if loaded:
        one_run(loaded, False, args=floor_args)
    seen, logged, again, again_logged, floor, libraries, with_loaded = [], [], [], [], [], [], []
    for _ in range(runs):
        ms, own, _ = first_run()
        seen.append(ms)
        if own is not None:
            logged.append(own)
        if home:
            ms, own, _ = returning()
            again.append(ms)
            if own is not None:
                again_logged.append(own)
        floor.append(one_run(baseline, False)[0])
        if floor_args:
            libraries.append(one_run(baseline, False, args=floor_args)[0])
        if loaded:
            with_loaded.append(one_run(loaded, False, args=floor_args)[0])
    base = statistics.median(floor)
    ours = statistics.median(seen)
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
    lines = [f"exec to first page drawn (first run's welcome page) vs a bare web view window: {text}   [medians: "
             f"{ours:.0f} ms{own}, bare window {base:.0f} ms{beside}; spread: ours {spread(seen, ' ms')}, "
             f"bare window {spread(floor, ' ms')}]"]
    if home:
        ours = statistics.median(again)
        home_ok, text = verdict(ours / base, target)
        ok = ok and home_ok
        own = f"; {statistics.median(again_logged):.0f} ms by the launcher's own clock" if again_logged else ""
        lines.append(f"exec to first page drawn (returning user's home with its data: session restored from the "
                     f"secret store, catalogue from the stand-in service) vs a bare web view window: {text}   [medians: "
                     f"{ours:.0f} ms{own}, bare window {base:.0f} ms; spread: ours {spread(again, ' ms')}, "
                     f"bare window {spread(floor, ' ms')}]")
    return ok, "\n".join(lines)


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
    floor_page = loaded = credential = None
    if "--credential" in rest:
        at = rest.index("--credential")
        credential = os.path.abspath(rest[at + 1])
        del rest[at:at + 2]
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
        ok, line = cold_start(session, orvane, baseline, runs, target, *pages, credential=credential)
    elif mode == "exec-to-ping":
        ok, line = exec_to_ping(orvane, baseline, runs, target, os.path.abspath(rest[0]) if rest else None)
    else:
        ok, line = idle_memory(orvane, baseline, runs, target, float(rest[0]) if rest else 10.0, background, floor_page, loaded)
    with open(os.path.join(session.root, "figure.txt"), "w") as f:
        f.write(line + "\n")
    return 0 if ok else 3


if __name__ == "__main__":
    sys.exit(main())
