#!/usr/bin/env python3
"""A newcomer's first minutes in the real window, driven through WebKitWebDriver.

    xvfb-run -a python3 signin_e2e.py <orvane> <orvane-demoapp> <output folder>

It starts the launcher the way scripts/run does (scripts/launch: the stand-in web service on
https with its own certificate and a demo account, the launcher pointed at it) in a throw-away
home with its own session bus and a system tray (trayer), reads the demo account from what scripts/launch prints, clicks
through the welcome page, types the account into the sign-in form, submits it and waits for
"/main" with the user signed in; the stand-in's request log must show the page's login. Then
it checks what the web view trusts (the stand-in's certificate for the service's host, not for
another host of the same certificate), that a second start (through scripts/launch, and through
scripts/run, which then installs and builds nothing) only brings the running launcher to the
front, stops the launcher from the page, and finally starts the launcher without
ORVANE_CA_FILE, whose page must then be refused by the service's certificate. No GLib or GTK
assertion may fail along the way. A screenshot of
the welcome page is saved as signin_e2e.png in the output folder; the output of the
programs and the driver (with the demo password hidden) goes to signin_e2e.log there.
"""

import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import threading
import urllib.request

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
from orvane_sandbox import ROOT, Devservice, end_launcher, desktop_test_main, start_launcher, unlock_keyring  # noqa: E402
from orvane_webdriver import (INVOKE, Checks, WebDriverError, attach_to_launcher, check_sanitizer_output, free_port,  # noqa: E402
                              port_open, save_screenshot, settled, stop_process, wait_for)

LAUNCH = os.path.join(ROOT, "scripts", "launch")
SERVICE_LINE = re.compile(r"stand-in web service at (\S+)")
ACCOUNT_LINE = re.compile(r"sign in as (\S+) with the password (\S+)")

# Fetches an address from the page and reports {status} or {error}.
FETCH = """
const [url, done] = arguments;
fetch(url, { headers: { Accept: 'application/json' } }).then(
  (r) => done({ status: r.status }), (e) => done({ error: String(e) }));
"""


class LaunchOutput:
    """Reads what scripts/launch prints on its error stream into the log, remembering the
    service's address and the demo account and writing the password as "[hidden]"."""

    def __init__(self, stream, log_file):
        self.base = None
        self.account = None
        self._stream, self._log = stream, log_file
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for raw in iter(self._stream.readline, b""):
            text = raw.decode(errors="replace")
            if m := SERVICE_LINE.search(text):
                self.base = m[1]
            if m := ACCOUNT_LINE.search(text):
                self.account = (m[1], m[2])
                text = text.replace(m[2], "[hidden]")
            self._log.write(text.encode())
            self._log.flush()

    def close(self):
        self._thread.join(timeout=10)


def service_requests(base, ca_file, path):
    """The stand-in's request log for one path."""
    context = ssl.create_default_context(cafile=ca_file)
    with urllib.request.urlopen(f"{base}/__log?path={path}", context=context, timeout=10) as resp:
        return json.loads(resp.read())["requests"]


def hash_route(d):
    return d.script("return location.hash;")


def wait_route(d, route, timeout=60):
    try:
        return wait_for(f"the page at {route}", lambda: hash_route(d).split("?")[0] == "#" + route, timeout)
    except AssertionError:
        return False


def sign_in_as_newcomer(d, c, account, shot_path):
    c.true("first start shows the welcome page", wait_route(d, "/welcome"), hash_route(d))
    save_screenshot(d, shot_path)
    d.click("section.welcome button.primary")
    c.true("welcome leads to the sign-in page", wait_route(d, "/signin"), hash_route(d))
    email, password = account
    d.type("section.signin input[name=email]", email)
    d.type("section.signin input[name=password]", password)
    d.click("section.signin button[type=submit]")
    reached = wait_route(d, "/main")
    shown = d.script("const e = document.querySelector('[role=alert]'); return e ? e.textContent : null;")
    c.true("signed in, the page is at /main", reached, f"at {hash_route(d)}, message {shown!r}")
    user = d.call(INVOKE, "platform_storage_get", {"key": "session.user"}).get("ok")
    try:
        signed_in = json.loads(user).get("email") if isinstance(user, str) else (user or {}).get("email")
    except (ValueError, AttributeError):
        signed_in = user
    c.equal("the session belongs to the demo account", signed_in, email)


def check_trust(d, c, base, ca_file):
    """The page reaches the service through its certificate, but that certificate counts for
    the service's host only: the same service under "localhost" (also named in it) is refused."""
    before = len(service_requests(base, ca_file, "/api/health"))
    c.equal("the page reaches the service it was given", d.call(FETCH, base + "/api/health"), {"status": 200})
    other = base.replace("127.0.0.1", "localhost")
    refused = d.call(FETCH, other + "/api/health")
    c.true("the certificate is refused for another host", "error" in refused, json.dumps(refused))
    c.equal("only the trusted request reached the service",
            len(service_requests(base, ca_file, "/api/health")) - before, 1)


def start_through_launch(orvane, demoapp, env, log_file):
    """Starts a system tray and, through scripts/launch, the stand-in service and the launcher
    with its automation server; answers (tray, launcher, output, inspector address)."""
    # A system tray for the launcher's icon, as on a desktop (its embedding once tripped a GDK
    # assertion on most starts).
    tray = subprocess.Popen(["trayer"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    inspector = f"127.0.0.1:{free_port()}"
    launcher = subprocess.Popen([LAUNCH, orvane, os.path.dirname(demoapp)], env=dict(env, WEBKIT_INSPECTOR_SERVER=inspector),
                                stdout=log_file, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, start_new_session=True)
    return tray, launcher, LaunchOutput(launcher.stderr, log_file), inspector


def stop_from_page(d, c, launcher):
    """Stops the launcher from its page and checks that scripts/launch ends with it."""
    stopped = d.call(INVOKE, "platform_launcher_stop", {"reason": "user"})
    c.equal("stop from the page", stopped, {"ok": None})
    d.quit()
    try:
        code = launcher.wait(timeout=60)
    except subprocess.TimeoutExpired:
        code = "still running after 60 s"
    c.equal("scripts/launch ends with the launcher", code, 0)


def switch_language(d, c):
    """A newcomer's window is in Vietnamese; choosing English in the settings loads the English
    texts then and draws the page again in them, and the choice is stored."""
    nav = "nav.side-nav a[href='#/settings']"
    c.equal("the window starts in Vietnamese", settled(
        "the navigation", lambda: d.script(f"return document.querySelector(\"{nav}\")?.textContent;"), "Cài đặt"), "Cài đặt")
    d.click(nav)
    c.true("the settings page opens", wait_route(d, "/settings"), hash_route(d))
    d.click(".settings-row select option[value='en']")
    try:
        wait_for("the page in English", lambda: d.script(f"return document.querySelector(\"{nav}\").textContent;") == "Settings")
        redrawn = True
    except AssertionError:
        redrawn = False
    c.true("choosing English draws the page in it", redrawn, d.script(f"return document.querySelector(\"{nav}\").textContent;"))
    c.equal("the choice is stored", settled(
        "the setting", lambda: d.call(INVOKE, "platform_settings_get", {}).get("ok", {}).get("general.language"), "en"), "en")


def check_run_only_hands_over(c, orvane, env, folder):
    """scripts/run while a launcher runs: it hands its arguments to that one at once. It runs from
    a copy of scripts/run and scripts/launch whose build folder holds only the program, so any
    step of installing, configuring or building would fail."""
    repo = os.path.join(folder, "repo")
    os.makedirs(os.path.join(repo, "scripts"))
    os.makedirs(os.path.join(repo, "build", "debug", "app"))
    for name in ("run", "launch"):
        shutil.copy2(os.path.join(ROOT, "scripts", name), os.path.join(repo, "scripts", name))
    os.symlink(orvane, os.path.join(repo, "build", "debug", "app", "orvane"))
    second = subprocess.run([os.path.join(repo, "scripts", "run")], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=60)
    said = second.stdout.decode(errors="replace")
    c.equal("scripts/run while the launcher runs ends at once", second.returncode, 0)
    c.true("and only brings the launcher to the front", "orvane: the running launcher was brought to the front" in said,
           said)


def first_run(orvane, demoapp, outdir, sandbox, c, log_file, log_path):
    state_dir = os.path.join(sandbox.root, "devservice")
    ca_file = os.path.join(state_dir, "tls", "cert.pem")
    env = dict(sandbox.env, ORVANE_DEVSERVICE_STATE=state_dir)
    # The session keeps the refresh token in the desktop's keyring.
    unlock_keyring(sandbox)
    tray, launcher, output, inspector = start_through_launch(orvane, demoapp, env, log_file)
    driver_proc = d = None
    try:
        driver_proc, d = attach_to_launcher(launcher, inspector, log_file, log_path)
        wait_for("scripts/launch to print the account", lambda: output.account, 60)
        c.equal("the page asks the service the core uses", d.script("return window.__orvane.serviceBase;"), output.base)
        # The connection to the service is opened as the page starts, for the page's own anonymous requests.
        c.equal("the page opens its connection to the service as it starts",
                d.script("return Array.from(document.querySelectorAll('link[rel=preconnect]'), (l) => [l.href, l.crossOrigin]);"),
                [[output.base + "/", "anonymous"]])

        sign_in_as_newcomer(d, c, output.account, os.path.join(outdir, "signin_e2e.png"))
        switch_language(d, c)
        logins = [r for r in service_requests(output.base, ca_file, "/api/auth/login") if r["method"] == "POST"]
        c.true("the stand-in saw the page's login", [r["status"] for r in logins] == [200], json.dumps(logins))

        check_trust(d, c, output.base, ca_file)

        second = subprocess.run([LAUNCH, orvane, os.path.dirname(demoapp)], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=60)
        said = second.stdout.decode(errors="replace")
        c.equal("a second start ends at once", second.returncode, 0)
        c.true("it says the running launcher came to the front",
               "orvane: the running launcher was brought to the front" in said and "stand-in web service" not in said, said)
        check_run_only_hands_over(c, orvane, env, sandbox.root)

        stop_from_page(d, c, launcher)
        c.true("the stand-in service stopped with it", not port_open(output.base.split("//", 1)[1]), output.base)
    finally:
        if d:
            d.quit()
        end_launcher(launcher)
        output.close()
        if driver_proc:
            stop_process(driver_proc)
        stop_process(tray)
    return state_dir


def without_certificate(orvane, sandbox, c, log_file, log_path, state_dir):
    """Without ORVANE_CA_FILE the web view trusts the system's store only."""
    service = Devservice(state_dir, output=log_file)
    env = dict(sandbox.env, **service.env())
    del env["ORVANE_CA_FILE"]
    inspector = f"127.0.0.1:{free_port()}"
    launcher = start_launcher(orvane, dict(env, WEBKIT_INSPECTOR_SERVER=inspector), log_file)
    driver_proc = d = None
    try:
        driver_proc, d = attach_to_launcher(launcher, inspector, log_file, log_path)
        base = service.info["base"]
        c.equal("the page is given the service's address", d.script("return window.__orvane.serviceBase;"), base)
        refused = d.call(FETCH, base + "/api/health")
        c.true("without ORVANE_CA_FILE the service's certificate is refused", "error" in refused, json.dumps(refused))
        c.equal("nothing reached the service", service_requests(base, service.info["caFile"], "/api/health"), [])
    except WebDriverError as e:
        c.true("the launcher without ORVANE_CA_FILE", False, str(e))
    finally:
        if d:
            d.quit()
        end_launcher(launcher)
        if driver_proc:
            stop_process(driver_proc)
        service.stop()


def run(orvane, demoapp, outdir, sandbox):
    c = Checks()
    log_path = os.path.join(outdir, "signin_e2e.log")
    with open(log_path, "wb") as log_file:
        try:
            state_dir = first_run(orvane, demoapp, outdir, sandbox, c, log_file, log_path)
            without_certificate(orvane, sandbox, c, log_file, log_path, state_dir)
        except Exception:
            print(f"the test broke off; program and driver output: {log_path}")
            raise
    check_sanitizer_output(c, log_path, "the launcher")
    with open(log_path, "rb") as f:
        criticals = [line for line in f.read().decode(errors="replace").splitlines() if "-CRITICAL" in line]
    c.equal("no GLib or GTK assertion failed", criticals, [])
    return c.summary(log_path)


if __name__ == "__main__":
    sys.exit(desktop_test_main(__file__, run, "orvane-signin-"))
