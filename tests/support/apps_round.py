"""What the real-window tests of the application pages share: a person's clicks on the page
(from orvane_webdriver), the demo program's record, the core's installed list, and one run
of the launcher against the stand-in web service with a
signed-up user, from the start to the checks' summary.

Python 3 standard library only.
"""

import json
import os

from orvane_sandbox import Devservice, end_attached, launch_attached, unlock_keyring
from orvane_webdriver import INVOKE, Checks, check_sanitizer_output, click_button, click_where, save_screenshot, wait_for  # noqa: F401
from orvane_webdriver import follow_nav_link as go, read_jsonl as records  # noqa: F401

EMAIL = "an@example.test"
PASSWORD = "correct horse 1"


def text_shown(d, text):
    return d.script("return document.body.innerText.includes(arguments[0]);", text)


def installed(d, app_id):
    """The core's installed row of `app_id`, or None."""
    got = d.call(INVOKE, "platform_list_installed_apps", {})
    return next((a for a in got.get("ok") or [] if a["id"] == app_id), None)


def run_round(name, orvane, demoapp, outdir, sandbox, body, prepare=None, suite_seed=None):
    """Starts the stand-in (the demo program from `demoapp`'s folder; `suite_seed` as its
    `--suite-seed`) with the user EMAIL, first run done and an install folder in the home, calls
    `prepare(service)`, starts the launcher attached to WebKitWebDriver and runs
    `body(d, c, service, record)`; then stops everything. Screenshots and the programs' output
    go to `outdir` as `<name>_failed.png` and `<name>.log`. Returns the checks' exit status."""
    c = Checks()
    log_path = os.path.join(outdir, f"{name}.log")
    record = os.path.join(sandbox.root, "demoapp-record.jsonl")
    install_root = os.path.join(sandbox.home, ".local", "opt", "orvane")
    os.makedirs(sandbox.local, mode=0o700, exist_ok=True)
    with open(os.path.join(sandbox.local, "settings.json"), "w") as f:
        json.dump({"firstrun.done": True, "consent.terms": {"version": "2026-10-15", "acceptedAt": "2026-10-20T08:00:00Z"},
                   "storage.install_dir": install_root}, f)
    with open(log_path, "wb") as log_file:
        service = Devservice(os.path.join(sandbox.root, "devservice"), demo_dir=os.path.dirname(demoapp), output=log_file,
                             suite_seed=suite_seed)
        launcher = driver_proc = d = None
        try:
            service.control({"op": "addUser", "email": EMAIL, "password": PASSWORD, "name": "Nguyễn An"})
            if prepare:
                prepare(service)
            unlock_keyring(sandbox)
            env = dict(sandbox.env, **service.env(), ORVANE_DEMOAPP_RECORD=record)
            launcher, driver_proc, d = launch_attached(orvane, env, log_file)
            body(d, c, service, record)
        except Exception:
            if d:
                save_screenshot(d, os.path.join(outdir, f"{name}_failed.png"))
            print(f"the test broke off; program and driver output: {log_path}")
            raise
        finally:
            end_attached(launcher, driver_proc, d)
            service.stop()
    check_sanitizer_output(c, log_path, "the launcher")
    return c.summary(log_path)


def sign_in(d, c):
    """Signs in as EMAIL by typing on the sign-in page the start leads to; waits for home."""
    c.true("a returning user is asked to sign in", wait_for("the sign-in page", lambda: d.script("return location.hash;").startswith("#/signin"), 30))
    d.type("section.signin input[name=email]", EMAIL)
    d.type("section.signin input[name=password]", PASSWORD)
    d.click("section.signin button[type=submit]")
    wait_for("the home page", lambda: d.script("return location.hash;").startswith("#/main"), 30)
