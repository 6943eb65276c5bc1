#!/usr/bin/env python3
"""The real launcher under a virtual display: stop signals and unusable stored files.

    xvfb-run -a python3 stop_and_files_e2e.py <orvane>

For each of SIGTERM, SIGINT and SIGHUP it starts `orvane --background` in a throw-away home
with its own session bus, waits until the application socket answers, sends the signal and
checks that the program ran its stop routine (its log line), ended with status 0 and removed
its socket and lock files. The signals a session may send besides (SIGUSR1, SIGUSR2, SIGPIPE)
must leave the launcher with its window running, and a hand-off client that trickles bytes
must not hold up a second start with a deep link. A client that floods the socket with crash
reports and requests gets a few reports queued and its other reports refused, and the day's log
still takes later lines. Then it puts named pipes where
settings.json, device.json and jobs.json belong and checks that the launcher still comes up
(the socket answers), logs each file as unusable and loses none of the pipes. A shared runtime
folder that another user made first must not keep the launcher from starting. Last, a data
folder of another user, and one that its owner cannot write, must stop the start with a clear
error.
"""

import json
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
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


def ping(path):
    """Sends one ping on the application socket; True when it is answered."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(path)
            body = json.dumps({"id": "p", "type": "ping"}).encode()
            s.sendall(struct.pack("<I", len(body)) + body)
            head = s.recv(4, socket.MSG_WAITALL)
            answer = json.loads(s.recv(struct.unpack("<I", head)[0], socket.MSG_WAITALL))
            return answer.get("ok") is True
    except (OSError, ValueError, struct.error):
        return False


def stopped_by(proc, sig=signal.SIGTERM, timeout=60):
    """Sends `sig` to the launcher and waits for it to end: its exit status, None when it runs on."""
    os.kill(proc.pid, sig)
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def logged(sandbox, text, proc, timeout=60):
    """True once a log line holds `text`, within `timeout` seconds and while `proc` runs."""
    try:
        sandbox.wait_for_log(text, proc, timeout=timeout)
        return True
    except RuntimeError:
        return False


def frame(request):
    """One request as the application socket takes it: its length, then its JSON text."""
    body = json.dumps(request).encode()
    return struct.pack("<I", len(body)) + body


def flood(path, requests, batch=500):
    """Sends `requests` on one connection, `batch` at a time, each batch once the answers to the
    one before have come; the answers' error codes (None for an answer that is ok), in order."""
    codes = []
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(60)
        s.connect(path)
        try:
            for start in range(0, len(requests), batch):
                part = requests[start:start + batch]
                s.sendall(b"".join(frame(r) for r in part))
                for _ in part:
                    head = s.recv(4, socket.MSG_WAITALL)
                    if len(head) < 4:
                        return codes
                    answer = json.loads(s.recv(struct.unpack("<I", head)[0], socket.MSG_WAITALL))
                    codes.append(None if answer.get("ok") else answer.get("error", {}).get("code"))
        except (OSError, ValueError):
            pass
    return codes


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
            status = stopped_by(proc, getattr(signal, name))
            check(status == 0, f"{name}: the launcher ended with status 0 (got {status})")
            log = sandbox.log_text()
            check(f"{name} received" in log, f"{name}: the signal is logged")
            check(f"launcher.stop {{reason: {reason}" in log, f"{name}: the stop routine ran with reason {reason}")
            check(left_in(sandbox.runtime) == [], f"{name}: no socket or lock file left ({left_in(sandbox.runtime)})")
        finally:
            end_launcher(proc)

    # Signals a desktop session may send besides the stop signals: the launcher, its window up,
    # logs them and runs on. A hand-off client that trickles bytes holds up no second start.
    fresh(sandbox)
    proc = start_launcher(orvane, sandbox.env, output)
    trickling = []
    stop_trickling = threading.Event()
    try:
        drawn = logged(sandbox, "first page drawn", proc, timeout=90)
        check(drawn, "stray signals: the window's page is drawn")
        if drawn:
            for name in ("SIGUSR1", "SIGUSR2", "SIGPIPE"):
                os.kill(proc.pid, getattr(signal, name))
            logged(sandbox, "SIGUSR2 received: ignored", proc)
            log = sandbox.log_text()
            for name in ("SIGUSR1", "SIGUSR2"):
                check(f"{name} received: ignored" in log, f"{name}: logged and ignored")
            check(proc.poll() is None, f"stray signals: the launcher still runs (status {proc.poll()})")
            check(ping(sandbox.socket), "stray signals: the socket still answers")

            for chunk in (b"", b"OVH1\x01\x00\x00\x00\x00\x00\x10\x00"):
                c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                c.connect(sandbox.socket + ".handoff")
                c.sendall(chunk)
                trickling.append(c)

            def trickle():
                while not stop_trickling.wait(0.1):
                    for c in trickling:
                        try:
                            c.send(b"x")
                        except OSError:
                            pass
            threading.Thread(target=trickle, daemon=True).start()
            started = time.monotonic()
            second = subprocess.run([orvane, "orvane://launch/orvane-demo-notes"], env=sandbox.env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
            check(second.returncode == 0,
                  f"trickling hand-off: a second start hands over (status {second.returncode}, "
                  f"{time.monotonic() - started:.1f} s: {second.stdout.decode(errors='replace').strip()[-200:]})")
            check(logged(sandbox, "single.forward", proc),
                  "trickling hand-off: the running launcher takes the second start's arguments")
            check(logged(sandbox, "hand-off stalled", proc), "trickling hand-off: the stalled clients are dropped")
            status = stopped_by(proc)
            check(status == 0, f"stray signals: the launcher then stops with status 0 (got {status})")
    finally:
        stop_trickling.set()
        for c in trickling:
            c.close()
        end_launcher(proc)

    # One client floods the socket: crash reports beyond its budget are refused and never
    # queued, and its request lines are cut short, so the day's log keeps taking later lines.
    fresh(sandbox)
    proc = start_launcher(orvane, sandbox.env, output, ["--background"])
    try:
        up = socket_answers(sandbox.socket, proc)
        check(up, "flooding client: the socket answers")
        if up:
            reports = [{"id": f"r{i}", "type": "report.crash", "app": "orvane-demo-notes",
                        "payload": {"reason": "segfault", "dump": "d" * 20000}} for i in range(200)]
            codes = flood(sandbox.socket, reports)
            check(len(codes) == len(reports), f"flooding client: every crash report is answered ({len(codes)})")
            queued = codes.count(None)
            check(1 <= queued <= 3 and codes.count("RATE_LIMITED") == len(reports) - queued,
                  f"flooding client: 1 to 3 crash reports taken, the rest refused ({queued} taken)")
            outbox = os.path.join(sandbox.local, "outbox", "reports")
            held = [n for n in os.listdir(outbox) if n.endswith(".json")] if os.path.isdir(outbox) else []
            check(len(held) == queued, f"flooding client: the outbox holds the taken reports only ({len(held)})")

            lines = [{"id": f"l{i}", "type": "flood." + "x" * 120, "app": "orvane-demo-notes"}
                     for i in range(40000)]
            codes = flood(sandbox.socket, lines)
            check(len(codes) == len(lines), f"flooding client: every request is answered ({len(codes)})")
            os.kill(proc.pid, signal.SIGUSR1)
            later = logged(sandbox, "SIGUSR1 received: ignored", proc)
            log = sandbox.log_text()
            written = sum(1 for line in log.splitlines() if "flood.xxx" in line)
            check(later, "flooding client: a later line still reaches the day's log")
            check("log cut:" not in log, "flooding client: the day's log is not cut")
            check(0 < written < 5000, f"flooding client: its request lines are bounded ({written} of {len(lines)})")
            status = stopped_by(proc)
            check(status == 0, f"flooding client: the launcher then stops with status 0 (got {status})")
    finally:
        end_launcher(proc)

    # A shared runtime folder that another user made first (no XDG_RUNTIME_DIR): the launcher
    # starts all the same, says why, and keeps its socket in its own data folder, where a second
    # start finds it too.
    uid = os.getuid()
    if os.path.isdir(f"/run/user/{uid}"):
        print(f"skip the taken runtime folder: /run/user/{uid} exists and comes first", flush=True)
    else:
        fresh(sandbox)
        shared_root = tempfile.mkdtemp(prefix="orvane-shared-tmp-")
        try:
            os.chmod(shared_root, 0o1777)
            taken = os.path.join(shared_root, f"orvane-{uid}")
            maker = subprocess.run(["mkdir", "-m", "0777", taken], user=NOBODY, group=NOBODY, extra_groups=[])
            check(maker.returncode == 0, "taken runtime folder: another user makes it first")
            env = {k: v for k, v in sandbox.env.items() if k not in ("XDG_RUNTIME_DIR", "ORVANE_PIPE_NAME")}
            env["TMPDIR"] = shared_root
            private = os.path.join(sandbox.local, "run", f"orvane.launcher.{uid}")
            start = output.tell()
            proc = start_launcher(orvane, env, output, ["--background"])
            try:
                check(socket_answers(private, proc), f"taken runtime folder: the socket answers at {private}")
                output.flush()
                with open(output.name, "rb") as f:
                    f.seek(start)
                    said = f.read().decode(errors="replace")
                notice = f'"{taken}" belongs to another user (uid {NOBODY})'
                check(notice in said, "taken runtime folder: the reason is shown")
                check(notice in sandbox.log_text(), "taken runtime folder: the reason is logged")
                second = subprocess.run([orvane, "--background"], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, timeout=60)
                check(second.returncode == 0, f"taken runtime folder: a second start hands over ({second.returncode})")
                check(os.listdir(taken) == [] and os.stat(taken).st_uid == NOBODY,
                      "taken runtime folder: the other user's folder is left alone")
                status = stopped_by(proc)
                check(status == 0, f"taken runtime folder: the launcher stops with status 0 (got {status})")
            finally:
                end_launcher(proc)
        finally:
            shutil.rmtree(shared_root, ignore_errors=True)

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
        logged(sandbox, "jobs.json", proc)
        log = sandbox.log_text()
        kept = [os.path.join(d, n) for d, _, names in os.walk(sandbox.local) for n in names
                if stat.S_ISFIFO(os.lstat(os.path.join(d, n)).st_mode)]
        check(len(kept) == len(pipes), f"no pipe is lost (left in place or kept aside: {kept})")
        for p in pipes:
            check(any(os.path.basename(p) in line and "not a regular file" in line for line in log.splitlines()),
                  f"{os.path.basename(p)}: logged as not a regular file")
        status = stopped_by(proc)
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
