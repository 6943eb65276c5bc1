#!/usr/bin/env python3
"""The real launcher under a virtual display: stop signals and unusable stored files.

    xvfb-run -a python3 stop_and_files_e2e.py <orvane>

For each of SIGTERM, SIGINT and SIGHUP it starts `orvane --background` in a throw-away home
with its own session bus, waits until the application socket answers, sends the signal and
checks that the program ran its stop routine (its log line), ended with status 0 and removed
its socket and lock files. Then it puts named pipes where settings.json, device.json and
jobs.json belong and checks that the launcher still comes up (the socket answers), logs each
file as unusable and loses none of the pipes. Last, a data folder of another user, and one
that its owner cannot write, must stop the start with a clear error.
"""

import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
from orvane_sandbox import Sandbox, end_launcher, run_in_session, session_sandbox, start_launcher  # noqa: E402

NOBODY = 65534
REASONS = {"SIGTERM": "logoff", "SIGINT": "pause", "SIGHUP": "logoff"}


def socket_answers(path, proc, timeout=30):
    """Waits until something accepts connections on `path`; False when `proc` ends first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(0.5)
                s.connect(path)
                return True
        except OSError:
            time.sleep(0.05)
    return False


def left_in(folder):
    """The launcher's own files in the socket folder (the session's services keep theirs there too)."""
    return sorted(n for n in os.listdir(folder) if n.startswith("orvane")) if os.path.isdir(folder) else []


def fresh(sandbox):
    """Empties the sandbox's data and socket folders between runs."""
    for folder in (sandbox.local, sandbox.runtime):
        shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(sandbox.runtime, mode=0o700)


def refused_start(orvane, env, output, **popen):
    """Starts the launcher where it must refuse to start; its exit status (None when it ran on)
    and what it printed."""
    output.flush()
    start = output.tell()
    proc = subprocess.Popen([orvane, "--background"], env=env, stdout=output, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, start_new_session=True, **popen)
    try:
        status = proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        status = None
    finally:
        end_launcher(proc)
    output.flush()
    with open(output.name, "rb") as f:
        f.seek(start)
        return status, f.read().decode(errors="replace")


def run(orvane, sandbox, output):
    failures = []

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            failures.append(what)

    for name, reason in REASONS.items():
        fresh(sandbox)
        proc = start_launcher(orvane, sandbox.env, output, ["--background"])
        try:
            up = socket_answers(sandbox.socket, proc)
            check(up, f"{name}: the socket answers")
            if not up:
                continue
            os.kill(proc.pid, getattr(signal, name))
            try:
                status = proc.wait(timeout=60)
            except Exception:
                status = None
            check(status == 0, f"{name}: the launcher ended with status 0 (got {status})")
            log = sandbox.log_text()
            check(f"{name} received" in log, f"{name}: the signal is logged")
            check(f"launcher.stop {{reason: {reason}" in log, f"{name}: the stop routine ran with reason {reason}")
            check(left_in(sandbox.runtime) == [], f"{name}: no socket or lock file left ({left_in(sandbox.runtime)})")
        finally:
            end_launcher(proc)

    # Named pipes where stored files belong: start-up goes on, each is logged, none is replaced.
    fresh(sandbox)
    state = os.path.join(sandbox.local, "state")
    os.makedirs(state, mode=0o700)
    pipes = [os.path.join(sandbox.local, "settings.json"), os.path.join(state, "device.json"),
             os.path.join(state, "jobs.json")]
    for p in pipes:
        os.mkfifo(p, 0o600)
    proc = start_launcher(orvane, sandbox.env, output, ["--background"])
    try:
        check(socket_answers(sandbox.socket, proc), "pipes as stored files: the socket answers")
        try:
            sandbox.wait_for_log("jobs.json", proc, timeout=60)
        except RuntimeError:
            pass
        log = sandbox.log_text()
        kept = [os.path.join(d, n) for d, _, names in os.walk(sandbox.local) for n in names
                if stat.S_ISFIFO(os.lstat(os.path.join(d, n)).st_mode)]
        check(len(kept) == len(pipes), f"no pipe is lost (left in place or kept aside: {kept})")
        for p in pipes:
            check(any(os.path.basename(p) in line and "not a regular file" in line for line in log.splitlines()),
                  f"{os.path.basename(p)}: logged as not a regular file")
        os.kill(proc.pid, signal.SIGTERM)
        try:
            status = proc.wait(timeout=60)
        except Exception:
            status = None
        check(status == 0, f"pipes as stored files: the launcher stops with status 0 (got {status})")
    finally:
        end_launcher(proc)

    # A data folder of another user: a clear start-up error, nothing written into it.
    fresh(sandbox)
    os.makedirs(sandbox.local, mode=0o700)
    os.chown(sandbox.local, NOBODY, NOBODY)
    status, said = refused_start(orvane, sandbox.env, output)
    check(status == 101, f"foreign data folder: start-up fails with 101 (got {status})")
    check(f"data folder {sandbox.local}: belongs to another user" in said, "foreign data folder: the reason is shown")
    check(os.listdir(sandbox.local) == [], f"foreign data folder: nothing written into it ({os.listdir(sandbox.local)})")

    # A data folder its owner cannot write: the start fails with a clear error rather than
    # running on and recording nothing. Root writes anywhere, so the launcher runs as another
    # user, in folders of that user under a folder it can reach.
    reachable = tempfile.mkdtemp(prefix="orvane-readonly-")
    try:
        os.chmod(reachable, 0o755)
        local, runtime = os.path.join(reachable, "local"), os.path.join(reachable, "run")
        for folder, mode in ((local, 0o500), (runtime, 0o700)):
            os.mkdir(folder)
            os.chown(folder, NOBODY, NOBODY)
            os.chmod(folder, mode)
        env = dict(sandbox.env, HOME=reachable, ORVANE_LOCAL_DIR=local, XDG_RUNTIME_DIR=runtime,
                   ORVANE_PIPE_NAME=os.path.join(runtime, "orvane.launcher"))
        status, said = refused_start(orvane, env, output, user=NOBODY, group=NOBODY, extra_groups=[])
        check(status == 101, f"read-only data folder: start-up fails with 101 (got {status})")
        check(f"data folder {local}: cannot be written: Permission denied" in said,
              f"read-only data folder: the reason is shown ({said.strip()[-200:]})")
        check(os.listdir(local) == [], f"read-only data folder: nothing in it ({os.listdir(local)})")
    finally:
        shutil.rmtree(reachable, ignore_errors=True)
    return 1 if failures else 0


def main():
    if len(sys.argv) != 3:
        print("usage: stop_and_files_e2e.py <orvane> <output folder>", file=sys.stderr)
        return 2
    orvane, outdir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    sandbox = session_sandbox()
    if sandbox:
        os.makedirs(outdir, exist_ok=True)
        with open(os.path.join(outdir, "stop_and_files_e2e.log"), "wb") as output:
            return run(orvane, sandbox, output)
    sandbox = Sandbox(prefix="orvane-stop-")
    try:
        status = run_in_session(sandbox, [sys.executable, os.path.abspath(__file__), orvane, outdir])
    finally:
        sandbox.remove_when_unused()
    return status


if __name__ == "__main__":
    sys.exit(main())
