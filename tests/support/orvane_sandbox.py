"""A throw-away home for one run of the real launcher, and what the end-to-end test and the
benchmarks need around it: the stand-in web service, the launcher's process and its children,
their memory, and its log.

Everything the launcher writes (its data folders, the XDG folders, its socket) lies under one
mkdtemp folder that remove() deletes. Python 3 standard library only.
"""

import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from orvane_webdriver import driver_missing

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


class Sandbox:
    """Folders and environment for one launcher run: HOME, the XDG folders, ORVANE_LOCAL_DIR,
    ORVANE_PROGRAMDATA_DIR and a private ORVANE_PIPE_NAME socket, all in a fresh folder."""

    def __init__(self, prefix="orvane-desktop-", root=None):
        """A fresh folder, or the layout inside `root` when given (see run_in_session)."""
        # A Unix socket path has room for 107 bytes: a long TMPDIR gives way to /tmp.
        base = tempfile.gettempdir()
        self.root = root or tempfile.mkdtemp(prefix=prefix, dir=base if len(base) <= 60 else "/tmp")
        path = lambda *parts: os.path.join(self.root, *parts)  # noqa: E731
        self.home = path("home")
        self.local = path("local")            # the per-user data folder
        self.programdata = path("programdata")  # the machine-wide data folder
        self.runtime = path("run")
        self.socket = path("run", "orvane.sock")
        xdg = {
            "XDG_DATA_HOME": path("home", ".local", "share"),
            "XDG_CONFIG_HOME": path("home", ".config"),
            "XDG_CACHE_HOME": path("home", ".cache"),
            "XDG_STATE_HOME": path("home", ".local", "state"),
            "XDG_RUNTIME_DIR": self.runtime,
        }
        for folder in list(xdg.values()) + [self.home, self.programdata]:
            os.makedirs(folder, mode=0o700, exist_ok=True)
        # Nothing of the caller's own launcher settings leaks in.
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("ORVANE_")}
        self.env.update(xdg)
        self.env.update({
            "HOME": self.home,
            "ORVANE_LOCAL_DIR": self.local,
            "ORVANE_PROGRAMDATA_DIR": self.programdata,
            "ORVANE_PIPE_NAME": self.socket,
        })

    @property
    def logs_dir(self):
        return os.path.join(self.local, "logs")

    @property
    def apps_dir(self):
        """The per-user folder of application manifests."""
        return os.path.join(self.local, "apps")

    def log_text(self):
        """Every log file of the launcher, oldest name first, as one text (the applications'
        log folders beside them are not the launcher's)."""
        if not os.path.isdir(self.logs_dir):
            return ""
        parts = []
        for name in sorted(os.listdir(self.logs_dir)):
            path = os.path.join(self.logs_dir, name)
            if not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                parts.append(f.read().decode(errors="replace"))
        return "".join(parts)

    def wait_for_log(self, text, proc=None, timeout=30, interval=0.002):
        """Waits for a log line holding `text`; returns (line, time.monotonic() when seen).
        RuntimeError when `proc` ends first or the time runs out."""
        deadline = time.monotonic() + timeout
        while True:
            now = time.monotonic()
            for line in self.log_text().splitlines():
                if text in line:
                    return line, now
            if proc is not None and proc.poll() is not None:
                raise RuntimeError(f"the launcher ended with status {proc.returncode} before logging {text!r}")
            if now > deadline:
                raise RuntimeError(f"no log line with {text!r} within {timeout} s")
            time.sleep(interval)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def remove_when_unused(self, timeout=10):
        """Waits up to `timeout` seconds for the processes that use the sandbox to end, then
        removes it."""
        deadline = time.monotonic() + timeout
        while processes_using(self.root) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.remove()


class Devservice:
    """The local stand-in of the web service (tools/devservice/server.js) on a free port, its
    key and certificate kept in `state_dir`. With `suite_seed` the suite's demo applications get
    ids and names made from that word; `suite` holds them ({"notes": {"id", "name"}, ...}). With
    `demo_account` (an e-mail address) it has that account, whose password is in
    info["demoAccount"]."""

    def __init__(self, state_dir, demo_dir=None, output=None, timeout=30, suite_seed=None, demo_account=None):
        args = ["node", os.path.join(ROOT, "tools", "devservice", "server.js"), "--port", "0", "--state-dir", state_dir]
        if demo_dir:
            args += ["--demo-dir", demo_dir]
        if suite_seed:
            args += ["--suite-seed", suite_seed]
        if demo_account:
            args += ["--demo-account", demo_account]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=output or subprocess.DEVNULL)
        # Once it listens it prints one JSON line: base, keyId, publicKey, caFile.
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline() if ready else b""
        if not line:
            self.stop()
            raise RuntimeError(f"the stand-in web service did not start within {timeout} s")
        self.info = json.loads(line)
        self.suite = self.info.get("suite")

    def env(self):
        """The variables that point a development build at the service, as scripts/run sets them."""
        return {
            "ORVANE_API_BASE": self.info["base"],
            "ORVANE_DEV_SIGNING_KEY": f"{self.info['keyId']}:{self.info['publicKey']}",
            "ORVANE_CA_FILE": self.info["caFile"] or "",
            "ORVANE_DEV_UPDATE_BASE": self.info["base"],
            "ORVANE_DEV_UPDATE_KEY": self.info.get("updateKey") or "",
        }

    def request(self, method, path, body=None):
        """One JSON request to the service (an /api endpoint, or the control endpoint): its status
        and its answer's JSON, refusals included."""
        import ssl
        import urllib.error
        import urllib.request
        context = ssl.create_default_context(cafile=self.info["caFile"]) if self.info["caFile"] else None
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.info["base"] + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60, context=context) as resp:
                return resp.status, json.loads(resp.read())
        except urllib.error.HTTPError as refused:
            with refused:
                return refused.code, json.loads(refused.read() or b"null")

    def post(self, path, body):
        """Posts `body` as JSON to `path`: its status and its answer's JSON."""
        return self.request("POST", path, body)

    def api(self, method, path, body=None):
        """One JSON request that must succeed; its answer's JSON."""
        status, answer = self.request(method, path, body)
        if status >= 400:
            raise RuntimeError(f"{method} {path}: {status} {answer}")
        return answer

    def control(self, spec):
        """Posts one control request (see tools/devservice/README.md) and returns its answer."""
        return self.api("POST", "/__control", spec)

    def fault(self, spec):
        return self.control(dict(spec, op="fault"))

    def requests(self, path=None):
        """The requests the service received so far (its request log), those to `path` only when given."""
        import ssl
        import urllib.parse
        import urllib.request
        context = ssl.create_default_context(cafile=self.info["caFile"]) if self.info["caFile"] else None
        query = "" if path is None else "?path=" + urllib.parse.quote(path, safe="")
        with urllib.request.urlopen(self.info["base"] + "/__log" + query, timeout=60, context=context) as resp:
            return json.loads(resp.read())["requests"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


# Set for a script that run_in_session started again: the folder of its sandbox.
SESSION_VAR = "ORVANE_TEST_SANDBOX"


def session_sandbox():
    """Inside run_in_session: the sandbox it was started with; None outside."""
    root = os.environ.get(SESSION_VAR)
    return Sandbox(root=root) if root else None


def run_in_session(sandbox, argv, stdout=None, stderr=None):
    """Runs `argv` under dbus-run-session with the sandbox's environment, so that the private
    session bus and the services it starts on demand (secret service, accessibility bus) keep
    their files in the sandbox too. Returns the exit status."""
    env = dict(sandbox.env, **{SESSION_VAR: sandbox.root})
    return subprocess.call(["dbus-run-session", "--", *argv], env=env, stdout=stdout, stderr=stderr)


def unlock_keyring(sandbox):
    """Starts the session's Secret Service as a desktop log-in does: gnome-keyring with its login
    keyring (empty password) unlocked, so storing a secret needs no prompt. It ends with the
    session bus."""
    done = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"\n", env=sandbox.env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    if done.returncode != 0:
        raise RuntimeError(f"gnome-keyring-daemon did not start: {done.stdout.decode(errors='replace')}")


def desktop_test_main(script, run, prefix):
    """The entry of a real-window test script called as `<script> <orvane> <orvane-demoapp>
    <output folder>`: inside its session, `run(orvane, demoapp, outdir, sandbox)`; outside,
    the same script again under a private session bus in a fresh sandbox, which is removed
    afterwards, failing the test when a process is left behind. Returns the exit status (77:
    WebKitWebDriver is missing)."""
    if len(sys.argv) != 4:
        print(f"usage: {os.path.basename(script)} <orvane> <orvane-demoapp> <output folder>", file=sys.stderr)
        return 2
    argv = [os.path.abspath(a) for a in sys.argv[1:]]
    sandbox = session_sandbox()
    if sandbox:
        return run(*argv, sandbox)
    missing = driver_missing()
    if missing:
        print(f"SKIP: {missing}")
        return 77
    return run_isolated(Sandbox(prefix=prefix), [sys.executable, os.path.abspath(script), *argv])


def run_isolated(sandbox, argv):
    """run_in_session, then waits up to 10 s for every process of the sandbox to end and removes
    the sandbox. Returns the exit status; 1 (with a FAIL line) when processes were left behind."""
    try:
        status = run_in_session(sandbox, argv)
    finally:
        left = processes_using(sandbox.root)
        deadline = time.monotonic() + 10
        while left and time.monotonic() < deadline:
            time.sleep(0.2)
            left = processes_using(sandbox.root)
        sandbox.remove()
    if left:
        print(f"FAIL processes left behind: {left}")
        return 1
    print("nothing left behind")
    return status


def link_event(link, name, timeout=30):
    """The next event called `name` on an application socket client (others are passed over),
    or what went wrong instead."""
    deadline = time.monotonic() + timeout
    try:
        while True:
            event = link.next_event(timeout=max(deadline - time.monotonic(), 0.01))
            if event is None or event.get("event") == name:
                return event
    except Exception as e:  # noqa: BLE001 - shown as the failure
        return repr(e)


def processes_using(root):
    """Processes whose environment or working folder refers to `root`: what a run left behind."""
    needle = root.encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                uses = needle in f.read()
            uses = uses or os.readlink(f"/proc/{entry}/cwd").startswith(root)
        except OSError:
            continue
        if uses and alive(int(entry)):
            found.append((int(entry), process_name(int(entry))))
    return found


def launch_attached(binary, env, output, timeout=60):
    """Starts the launcher with an automation server and attaches WebKitWebDriver to its main
    window once the page has its bridge. Returns (launcher, driver process, driver)."""
    from orvane_webdriver import free_port, page_ready, port_open, start_driver, wait_for
    inspector = f"127.0.0.1:{free_port()}"
    launcher = start_launcher(binary, dict(env, WEBKIT_INSPECTOR_SERVER=inspector), output)
    driver_proc = None
    try:
        wait_for("the launcher's automation server", lambda: launcher.poll() is None and port_open(inspector), timeout)
        driver_proc, d = start_driver(free_port(), output, target=inspector)
        d.start()
        wait_for("the interface page with its bridge", lambda: page_ready(d))
    except BaseException:
        end_launcher(launcher)
        if driver_proc:
            from orvane_webdriver import stop_process
            stop_process(driver_proc)
        raise
    return launcher, driver_proc, d


def end_attached(launcher, driver_proc, d):
    """Ends what launch_attached started (any of the three may be None): the launcher is asked
    to stop through its page, then ended for sure, and the driver goes with it."""
    from orvane_webdriver import INVOKE, stop_process
    if d:
        d.call(INVOKE, "platform_launcher_stop", {"reason": "user"})
        d.quit()
    if launcher:
        end_launcher(launcher)
    if driver_proc:
        stop_process(driver_proc)


def end_run(d=None, launcher=None, procs=(), service=None, log_file=None, links=(), after_launcher=None):
    """Ends what a real-window test started, whichever of it got started (None is skipped): the
    driver's session, the open links, the launcher, then `after_launcher()` (the programs it
    started), the helper processes (their piped output closed), the stand-in service and the
    output file."""
    from orvane_webdriver import stop_process
    if d:
        d.quit()
    for link in links:
        if link:
            link.close()
    if launcher:
        end_launcher(launcher)
    if after_launcher:
        after_launcher()
    for proc in procs:
        if proc:
            stop_process(proc)
            if proc.stdout:
                proc.stdout.close()
    if service:
        service.stop()
    if log_file:
        log_file.close()


def start_launcher(binary, env, output, args=()):
    """Starts the launcher in a process group of its own (its web processes join it)."""
    return subprocess.Popen([binary, *args], env=env, stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)


def _stat_fields(pid):
    """The fields of /proc/<pid>/stat after the program name (which may hold blanks and
    parentheses): state, ppid, ...; None when the process is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rindex(b")") + 2:].split()


def _parent_of(pid):
    fields = _stat_fields(pid)
    return int(fields[1]) if fields else None


def descendants(pid):
    """Every living process below `pid`, children before grandchildren."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            parent = _parent_of(int(entry))
            if parent is not None:
                parents.setdefault(parent, []).append(int(entry))
    found, queue = [], [pid]
    while queue:
        for child in parents.get(queue.pop(0), []):
            found.append(child)
            queue.append(child)
    return found


def alive(pid):
    """Whether `pid` runs (a zombie counts as ended)."""
    fields = _stat_fields(pid)
    return bool(fields) and fields[0] != b"Z"


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def memory_kib(pid):
    """(proportional set size, resident set size) of `pid` in KiB; PSS is None where the
    kernel has no smaps_rollup."""
    pss = rss = None
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Rss:"):
                    rss = int(line.split()[1])
    except OSError:
        pass
    if rss is None:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
    return pss, rss


def end_launcher(proc, grace=10):
    """Ends a launcher that is still running (SIGTERM, then SIGKILL to its process group) and
    every process below it. Returns its exit status."""
    below = descendants(proc.pid)
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            _kill_group(proc.pid)
            proc.wait()
    wait_gone(below, grace)
    for pid in below:
        if alive(pid):
            os.kill(pid, signal.SIGKILL)
    return proc.returncode


def wait_gone(pids, timeout):
    """Waits until none of `pids` runs; the ones still running after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        left = [p for p in pids if alive(p)]
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.05)


def _kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass
