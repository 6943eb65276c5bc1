#!/usr/bin/env python3
"""What the real launcher's "first page drawn" line times: the first page with its data.

    xvfb-run -a python3 start_pages_e2e.py <orvane> <orvane-demoapp> <output folder>

In a throw-away home with its own session bus, an unlocked secret store and the stand-in web
service, the launcher starts three times:

1. a first run: the line names the welcome page;
2. the first run done, signed out: the line names the sign-in page, where the test signs in by
   typing (the session's refresh token goes to the secret store);
3. a returning user, started again in the same home, with the stand-in holding the catalogue
   back: the page reaches "/main" and draws its frame, yet the root element keeps its
   data-first-page mark and no line is logged while the catalogue is held; once it comes, the
   line names "#/main", the home shows the catalogue's applications, and the catalogue was
   asked for as the page started, before the session's profile ("/api/me").

The program's and the driver's output goes to start_pages_e2e.log in the output folder.
"""

import json
import os
import shutil
import sys
from datetime import datetime, timezone

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
from orvane_sandbox import (Devservice, descendants, desktop_test_main, end_launcher, launch_attached,  # noqa: E402
                            process_name, unlock_keyring)
from orvane_webdriver import INVOKE, Checks, check_sanitizer_output, save_screenshot, stop_process, wait_for  # noqa: E402

EMAIL, PASSWORD = "an@example.test", "correct horse 1"
CATALOG = "/api/catalog.json"
# Long enough to look at the page while the catalogue is held back, even on a busy machine; the
# test waits for what it checks, never for this.
CATALOG_HELD_MS = 20000
# How long home waits for the catalogue before it shows the kept copy (VIEW_TIMEOUT_MS of
# ui/src/apps/data.ts), less a margin for reading the page.
PAGE_PATIENCE_S = 9


def drawn_lines(sandbox):
    return [line for line in sandbox.log_text().splitlines() if "first page drawn" in line]


def wait_drawn(sandbox, launcher, timeout=60):
    """The launcher's "first page drawn" line, once it is logged."""
    line, _ = sandbox.wait_for_log("first page drawn", launcher, timeout=timeout)
    return line.strip()


class Run:
    """One start of the launcher in the sandbox, attached to WebKitWebDriver; stopped from its
    page on leaving."""

    def __init__(self, orvane, sandbox, service, log_file):
        self.sandbox = sandbox
        self.args = (orvane, dict(sandbox.env, **service.env()), log_file)
        self.launcher = self.driver_proc = self.d = None

    def __enter__(self):
        shutil.rmtree(self.sandbox.logs_dir, ignore_errors=True)  # the lines looked for are this start's
        self.launcher, self.driver_proc, self.d = launch_attached(*self.args)
        return self.d

    def __exit__(self, *exc):
        try:
            if self.d:
                self.d.call(INVOKE, "platform_launcher_stop", {"reason": "user"})
                self.d.quit()
        finally:
            if self.launcher:
                end_launcher(self.launcher)
            if self.driver_proc:
                stop_process(self.driver_proc)


def route(d):
    return d.script("return location.hash;").split("?")[0]


def page_processes(launcher):
    """The launcher's web engine page processes: [(environment entries, memory map text)]."""
    found = []
    for pid in descendants(launcher.pid):
        if process_name(pid) == "WebKitWebProces":
            with open(f"/proc/{pid}/environ", "rb") as env, open(f"/proc/{pid}/maps") as maps:
                found.append((env.read().split(b"\0"), maps.read()))
    return found


def first_run(c, run, sandbox):
    with run as d:
        line = wait_drawn(sandbox, run.launcher)
        c.true("a first run's line names the welcome page", line.endswith("at #/welcome"), line)
        c.equal("the page is at the welcome page", route(d), "#/welcome")
        # The page runs its scripts in the engine's interpreter: no compiled code, so no memory
        # that is both writable and executable, in its page process.
        pages = page_processes(run.launcher)
        c.true("the page has its page process", len(pages) >= 1, pages)
        for env, maps in pages:
            c.true("the page process runs without script compilers", b"JSC_useJIT=false" in env, env)
            c.true("the page process holds no writable code", " rwxp " not in maps,
                   [m for m in maps.splitlines() if " rwxp " in m])


def sign_in(c, run, sandbox):
    with run as d:
        line = wait_drawn(sandbox, run.launcher)
        c.true("a signed-out start's line names the sign-in page", line.endswith("at #/signin"), line)
        d.type("section.signin input[name=email]", EMAIL)
        d.type("section.signin input[name=password]", PASSWORD)
        d.click("section.signin button[type=submit]")
        wait_for("home after signing in", lambda: route(d) == "#/main", 30)


def returning(c, run, sandbox, service, outdir):
    service.control({"op": "clearLog"})
    service.fault({"path": CATALOG, "stallMs": CATALOG_HELD_MS, "times": 1})
    with run as d:
        try:
            wait_for("home's frame", lambda: route(d) == "#/main" and d.script(
                "return document.querySelector('.side-nav') !== null;"), 30)
            read_at = datetime.now(timezone.utc)
            marked = d.script("return document.getElementById('root').getAttribute('data-first-page');")
            lines = drawn_lines(sandbox)
            held = [r for r in service.requests(CATALOG) if not r["done"]]
            c.true("the catalogue is still held back while home's frame is drawn", len(held) == 1, service.requests(CATALOG))
            # After PAGE_PATIENCE_S without an answer, home shows the kept copy (and that is its
            # first page); on a machine so busy that the frame came later, the page was right to.
            waited = (read_at - datetime.fromisoformat(held[0]["time"].replace("Z", "+00:00"))).total_seconds() if held else 0
            if waited < PAGE_PATIENCE_S:
                c.equal("meanwhile the root keeps its mark", marked, "pending")
                c.equal("meanwhile no first page is logged", lines, [])
            else:
                print(f"note: home's frame came {waited:.1f} s after the catalogue was asked for, past the page's "
                      f"patience; the checks of the meantime are left out")
            line = wait_drawn(sandbox, run.launcher, timeout=CATALOG_HELD_MS / 1000 + 60)
            c.true("a returning user's line names home", line.endswith("at #/main"), line)
            c.true("home shows the catalogue's applications", wait_for("the application tiles", lambda: d.script(
                "return document.querySelectorAll('[data-testid^=\"home-app-\"]').length > 0;"), 10))
            c.equal("the mark is gone", d.script("return document.getElementById('root').hasAttribute('data-first-page');"),
                    False)
            catalog, me = service.requests(CATALOG)[0], service.requests("/api/me")[0]
            c.true("the catalogue was asked for as the page started, before the session's profile",
                   catalog["seq"] < me["seq"], json.dumps([catalog, me]))
        except Exception:
            save_screenshot(d, os.path.join(outdir, "start_pages_failed.png"))
            raise


def run_test(orvane, demoapp, outdir, sandbox):
    c = Checks()
    log_path = os.path.join(outdir, "start_pages_e2e.log")
    with open(log_path, "wb") as log_file:
        service = Devservice(os.path.join(sandbox.root, "devservice"), demo_dir=os.path.dirname(demoapp), output=log_file)
        try:
            service.control({"op": "addUser", "email": EMAIL, "password": PASSWORD, "name": "Nguyễn An"})
            unlock_keyring(sandbox)
            run = Run(orvane, sandbox, service, log_file)
            first_run(c, run, sandbox)
            with open(os.path.join(sandbox.local, "settings.json"), "w") as f:
                json.dump({"firstrun.done": True,
                           "consent.terms": {"version": "2026-10-15", "acceptedAt": "2026-10-20T08:00:00Z"}}, f)
            sign_in(c, run, sandbox)
            returning(c, run, sandbox, service, outdir)
        except Exception:
            print(f"the test broke off; program and driver output: {log_path}")
            raise
        finally:
            service.stop()
    check_sanitizer_output(c, log_path, "the launcher")
    return c.summary(log_path)


if __name__ == "__main__":
    sys.exit(desktop_test_main(__file__, run_test, "orvane-start-pages-"))
