"""WebDriver client for the end-to-end tests of the desktop shell (WebKitWebDriver, W3C protocol
over HTTP), with the small helpers those tests share: waiting, checks that report and carry
on, and the script that invokes a command through the page's bridge.

Python 3 standard library only. Used by platform/linux/probe/webdriver_e2e.py (the shell probe)
and tests/desktop/ (the real launcher).
"""

import base64
import json
import shutil
import socket
import subprocess
import time
import urllib.error
import urllib.request

TIMEOUT = 30


class WebDriverError(Exception):
    pass


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=TIMEOUT):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"null")["value"]
        except urllib.error.HTTPError as err:
            detail = err.read().decode(errors="replace")
            raise WebDriverError(f"{method} {path}: HTTP {err.code}: {detail}") from None

    def start(self, binary=None, args=()):
        """Opens a session: the driver starts `binary` with `args`, or, without a binary,
        attaches to the program it was told about with --target."""
        options = {"binary": binary, "args": list(args)} if binary else {}
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": options}}}
        value = self.request("POST", "/session", caps, timeout=60)
        self.session = value["sessionId"]

    def cmd(self, method, path, body=None):
        return self.request(method, f"/session/{self.session}{path}", body)

    def script(self, source, *args):
        return self.cmd("POST", "/execute/sync", {"script": source, "args": list(args)})

    def call(self, source, *args):
        """Runs an async script whose last argument is the callback; returns what it passed."""
        return self.cmd("POST", "/execute/async", {"script": source, "args": list(args)})

    def element(self, css, timeout=10):
        """The id of the first element matching the CSS selector, waiting for it to appear
        (pages are loaded on demand); AssertionError when none appears."""
        found = wait_for(css, lambda: self.cmd("POST", "/element", {"using": "css selector", "value": css}), timeout)
        return next(iter(found.values()))

    def click(self, css):
        """Clicks the element as a person would (the driver moves the pointer and clicks)."""
        self.cmd("POST", f"/element/{self.element(css)}/click", {})

    def type(self, css, text):
        """Clears the field and types `text` into it key by key."""
        element = self.element(css)
        self.cmd("POST", f"/element/{element}/clear", {})
        self.cmd("POST", f"/element/{element}/value", {"text": text})

    def quit(self):
        """Deletes the session. True when the driver confirmed it."""
        if not self.session:
            return False
        try:
            self.request("DELETE", f"/session/{self.session}", timeout=10)
            return True
        except (WebDriverError, OSError):  # the session or the program may already be gone
            return False
        finally:
            self.session = None


# Invokes a command and reports {ok: value} or {err: rejection as given}.
INVOKE = """
const [command, args, done] = arguments;
window.__orvane.invoke(command, args).then(
  (value) => done({ ok: value === undefined ? "<undefined>" : value }),
  (reason) => done({ err: typeof reason === "string" ? reason : "Error: " + String(reason && reason.message) }));
"""


# Records every emission of the named events in window.__e2eEvents as [name, payload].
LISTEN = """
const [names, done] = arguments;
window.__e2eEvents = [];
Promise.all(names.map((n) => window.__orvane.listen(n, (p) => window.__e2eEvents.push([n, p]))))
  .then(() => done(true), (e) => done('listen failed: ' + e));
"""


def page_events(d, name):
    """The payloads of the events called `name` that LISTEN recorded, in order."""
    return [p for n, p in d.script("return window.__e2eEvents;") if n == name]


def answer(result):
    """The value of an {ok: value} answer of INVOKE, else the whole answer (shown on failure)."""
    return result["ok"] if isinstance(result, dict) and "ok" in result else result


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(address):
    """Whether something listens at "host:port"."""
    host, port = address.rsplit(":", 1)
    try:
        with socket.create_connection((host, int(port)), timeout=0.5):
            return True
    except OSError:
        return False


def wait_for(what, probe, timeout=TIMEOUT, interval=0.1):
    """Calls probe() until it returns something true and returns that; AssertionError after
    `timeout` seconds. WebDriver and socket errors count as "not yet"."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = probe()
            if last:
                return last
        except (WebDriverError, OSError) as err:  # OSError: not listening yet
            last = err
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what} (last: {last})")


def click_where(d, what, finder_js, *args, timeout=30):
    """Clicks, as a person would, the element that `finder_js` (a function body given `args`,
    returning an element or null) finds, once it finds one."""
    def find():
        return d.script(
            "const e = (function () {" + finder_js + "}).apply(null, arguments);"
            "if (!e) return false; e.setAttribute('data-e2e-target', '1'); return true;", *args)
    wait_for(what, find, timeout)
    d.click('[data-e2e-target="1"]')
    d.script("document.querySelectorAll('[data-e2e-target]').forEach((e) => e.removeAttribute('data-e2e-target'));")


def click_button(d, scope, label, timeout=30):
    """Clicks the enabled button labelled `label` inside the first element matching `scope`."""
    click_where(d, f"the button {label!r} in {scope}",
                """const [scope, label] = arguments;
                const root = document.querySelector(scope);
                return (root && [...root.querySelectorAll('button')].find((x) => x.textContent.trim() === label && !x.disabled)) || null;""",
                scope, label, timeout=timeout)


def follow_nav_link(d, label, timeout=30):
    """Follows a link of the side navigation by its text."""
    click_where(d, f"the navigation link {label!r}",
                "return [...document.querySelectorAll('.side-nav a')].find((x) => x.textContent.includes(arguments[0])) || null;",
                label, timeout=timeout)


def read_jsonl(path):
    """The JSON lines of a file (a program's record of what it did); none while it is missing."""
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


class Checks:
    """Named checks that print "ok"/"FAIL" and collect the failures instead of stopping."""

    def __init__(self):
        self.failures = []

    def equal(self, name, got, want):
        if got == want:
            print(f"ok   {name}")
        else:
            print(f"FAIL {name}: got {got!r}, want {want!r}")
            self.failures.append(name)

    def true(self, name, cond, detail=""):
        if cond:
            print(f"ok   {name}")
        else:
            print(f"FAIL {name}: {detail}")
            self.failures.append(name)

    def summary(self, log_path):
        """Prints the outcome; the exit status of the test."""
        if self.failures:
            print(f"program and driver output: {log_path}")
            print(f"{len(self.failures)} check(s) failed: {', '.join(self.failures)}")
            return 1
        print("all checks passed")
        return 0


def page_ready(d):
    return d.script("return document.readyState === 'complete' && typeof window.__orvane === 'object'"
                    " && location.protocol === 'orvane-ui:';")


def interface_drew(d, timeout=10):
    """Whether the interface put its first elements into #root (it loads its pages on demand)."""
    try:
        return wait_for("the interface to draw", lambda: d.script(
            "const r = document.getElementById('root'); return !!r && r.childElementCount > 0;"), timeout)
    except AssertionError:
        return False


def driver_missing():
    """Why WebKitWebDriver cannot run here, or None."""
    if shutil.which("WebKitWebDriver") is None:
        return "WebKitWebDriver is not installed (package webkit2gtk-driver)"
    return None


def start_driver(port, log_file, target=None):
    """Starts WebKitWebDriver on `port`, its output to `log_file`; with `target` ("host:port")
    it attaches to a program already listening there instead of starting one per session.
    Returns (process, Driver) once the driver answers."""
    args = ["WebKitWebDriver", f"--port={port}"]
    if target:
        args.append(f"--target={target}")
    proc = subprocess.Popen(args, stdout=log_file, stderr=subprocess.STDOUT)
    d = Driver(port)
    try:
        wait_for("WebKitWebDriver", lambda: d.request("GET", "/status", timeout=2).get("ready"), 15)
    except Exception:
        stop_process(proc)
        raise
    return proc, d


def stop_process(proc, grace=10):
    """SIGTERM, then SIGKILL after `grace` seconds; returns the exit status."""
    if proc.poll() is None:
        proc.terminate()
    try:
        return proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


# What sanitizer builds report on the program's output. Leak reports are left out (the system's
# libraries keep memory until the process ends), and so are ThreadSanitizer's, which cannot see
# the locks inside the uninstrumented GLib and WebKit.
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "runtime error:")


def check_sanitizer_output(c, log_path, who="the program"):
    with open(log_path, "rb") as f:
        output = f.read().decode(errors="replace")
    for marker in SANITIZER_MARKERS:
        c.true(f"no '{marker}' in {who}'s output", marker not in output, log_path)


def attach_to_launcher(launcher, inspector, log_file, log_path, timeout=60):
    """A WebDriver session on the main window of a launcher started with WEBKIT_INSPECTOR_SERVER
    at `inspector`, once its page has its bridge. Returns (driver process, driver)."""
    def listening():
        if launcher.poll() is not None:
            raise RuntimeError(f"the launcher ended with status {launcher.returncode}; see {log_path}")
        return port_open(inspector)

    wait_for("the launcher's automation server", listening, timeout)
    driver_proc, d = start_driver(free_port(), log_file, target=inspector)
    d.start()
    wait_for("the interface page with its bridge", lambda: page_ready(d))
    return driver_proc, d


def save_screenshot(d, path):
    """Keeps a picture of the window for people reading the run; WebKitWebDriver does not
    always answer this request under Xvfb, so a missing picture fails nothing."""
    try:
        shot = base64.b64decode(d.request("GET", f"/session/{d.session}/screenshot", timeout=10))
    except (WebDriverError, OSError) as e:
        print(f"note: no screenshot ({e})")
        return
    with open(path, "wb") as f:
        f.write(shot)
    print(f"screenshot: {path}")
