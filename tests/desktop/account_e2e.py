#!/usr/bin/env python3
"""A person's account in the real window, driven through WebKitWebDriver.

    xvfb-run -a python3 account_e2e.py <orvane> <orvane-demoapp> <output folder>

It starts the launcher the way scripts/run does (scripts/launch: the stand-in web service and
the launcher pointed at it) in a throw-away home whose default browser is a small recorder, and:
clicks through the welcome page to sign-up, types a new account, ticks the consents, types the
e-mail code the stand-in "mailed" (its request log) and reaches "/main" signed in; opens the
account page from the side navigation (only the settings entry is marked there) and signs out
everywhere from it and signs in again by typing; signs out once more and signs in
through the browser: the page opens the stand-in's "/auth/launcher" address in the recorder, the
test signs in there as the browser would, and the "orvane://auth" link the site answers with is
handed to a second start of the program, which passes it to the running launcher, whose page
exchanges the code and reaches "/main". The output of the programs goes to account_e2e.log in
the output folder, a picture of the sign-up page to account_e2e.png.
"""

import http.client
import json
import os
import ssl
import subprocess
import sys
import urllib.parse

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
from orvane_sandbox import desktop_test_main, end_launcher, unlock_keyring  # noqa: E402
from orvane_webdriver import (INVOKE, Checks, attach_to_launcher, check_sanitizer_output, save_screenshot,  # noqa: E402
                              settled, stop_process, wait_for)
from signin_e2e import LAUNCH, hash_route, service_requests, start_through_launch, stop_from_page, wait_route  # noqa: E402

NEW_EMAIL = "binh@example.test"
NEW_PASSWORD = "Binh pass 2026"


def install_recorder_browser(sandbox):
    """Makes a script that writes each address it is asked to open into a file the default
    handler of https addresses in the sandbox's home; returns that file's path."""
    opened = os.path.join(sandbox.root, "opened-addresses.txt")
    script = os.path.join(sandbox.root, "recorder-browser")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    os.chmod(script, 0o755)
    apps = os.path.join(sandbox.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "e2e-recorder.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/https;\n")
    config = sandbox.env["XDG_CONFIG_HOME"]
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=e2e-recorder.desktop;\n")
    return opened


def session_email(d):
    user = d.call(INVOKE, "platform_storage_get", {"key": "session.user"}).get("ok")
    try:
        return json.loads(user).get("email") if isinstance(user, str) else None
    except ValueError:
        return None


def alert_text(d):
    return d.script("const e = document.querySelector('[role=alert]'); return e ? e.textContent : null;")


def sign_up(d, c, base, ca_file, shot_path):
    c.true("first start shows the welcome page", wait_route(d, "/welcome"), hash_route(d))
    d.click("section.welcome button.primary")
    c.true("welcome leads to sign-in", wait_route(d, "/signin"), hash_route(d))
    d.click('section.signin a[href="#/signup"]')
    c.true("the sign-in page leads to sign-up", wait_route(d, "/signup"), hash_route(d))
    d.type("section.signup input[name=fullName]", "Trần Bình")
    d.type("section.signup input[name=email]", NEW_EMAIL)
    d.type("section.signup input[name=phone]", "0912 345 678")
    d.type("section.signup input[name=password]", NEW_PASSWORD)
    d.click("section.signup input[name=terms]")
    d.click("section.signup input[name=privacy]")
    save_screenshot(d, shot_path)
    d.click("section.signup button[type=submit]")
    c.true("sign-up asks for the e-mail code", wait_route(d, "/recover"), f"{hash_route(d)} {alert_text(d)!r}")
    mailed = [r["mail"] for r in service_requests(base, ca_file, "/api/auth/signup") if r.get("mail")]
    c.equal("the stand-in mailed one code to the new address", [m["to"] for m in mailed], [NEW_EMAIL])
    d.type("section.recover input[name=code]", mailed[-1]["code"] if mailed else "000000")
    d.click("section.recover button[type=submit]")
    c.true("the code signs the new account in at /main", wait_route(d, "/main"), f"{hash_route(d)} {alert_text(d)!r}")
    c.equal("the session belongs to the new account", session_email(d), NEW_EMAIL)


def sign_out_everywhere(d, c):
    d.click("[data-testid=account-entry]")
    c.true("the account entry opens the account page", wait_route(d, "/account"), hash_route(d))
    marked = ("return [...document.querySelectorAll('nav.side-nav a.active, nav.side-nav a[aria-current=page]')]"
              ".map((a) => a.getAttribute('href'));")
    c.equal("the side navigation marks only the settings entry",
            settled("the marked entry", lambda: sorted(set(d.script(marked) or [])), ["#/settings"]), ["#/settings"])
    d.click("section.account button.danger")
    d.click(".dialog-backdrop .dialog button.primary")
    c.true("signing out everywhere leads to sign-in", wait_route(d, "/signin"), hash_route(d))
    notice = "const e = document.querySelector('section.signin .notice'); return e ? e.textContent : null;"
    try:
        banner = wait_for("the sign-in page's notice", lambda: d.script(notice), 30)
    except AssertionError:
        banner = None
    c.equal("the sign-in page says why", banner, "Bạn đã đăng xuất khỏi mọi thiết bị.")


def sign_in_by_typing(d, c):
    d.type("section.signin input[name=email]", NEW_EMAIL)
    d.type("section.signin input[name=password]", NEW_PASSWORD)
    d.click("section.signin button[type=submit]")
    c.true("typing the account signs in at /main", wait_route(d, "/main"), f"{hash_route(d)} {alert_text(d)!r}")


def site_sign_in(base, ca_file, address):
    """Signs in on the stand-in's site page as a browser would; answers the address the site
    sends the browser on to (its Location)."""
    query = urllib.parse.urlsplit(address).query
    fields = dict(urllib.parse.parse_qsl(query), email=NEW_EMAIL, password=NEW_PASSWORD)
    host = urllib.parse.urlsplit(base)
    conn = http.client.HTTPSConnection(host.hostname, host.port, context=ssl.create_default_context(cafile=ca_file), timeout=10)
    try:
        conn.request("POST", "/auth/launcher", urllib.parse.urlencode(fields), {"Content-Type": "application/x-www-form-urlencoded"})
        resp = conn.getresponse()
        resp.read()
        return resp.status, resp.getheader("Location")
    finally:
        conn.close()


def browser_sign_in(d, c, orvane, demoapp, env, base, ca_file, opened):
    d.click("section.signin button.browser-signin")
    wait_for("the page to open the site's sign-in page", lambda: os.path.exists(opened) and open(opened).read().strip(), 60)
    address = open(opened).read().split()[-1]
    c.true("the browser was sent to the site's sign-in page with an S256 challenge",
           address.startswith(base + "/auth/launcher?") and "method=S256" in address, address)
    status, link = site_sign_in(base, ca_file, address)
    c.equal("the site signs in and sends the browser on", status, 302)
    c.true("to the launcher's link", (link or "").startswith("orvane://auth?code="), link)
    second = subprocess.run([LAUNCH, orvane, os.path.dirname(demoapp), link or "orvane://auth"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    said = second.stdout.decode(errors="replace")
    c.equal("the second start hands the link over and ends", second.returncode, 0)
    c.true("it reached the running launcher", "brought to the front" in said, said)
    c.true("the link signs in at /main", wait_route(d, "/main"), f"{hash_route(d)} {alert_text(d)!r}")
    c.equal("the browser session belongs to the account", session_email(d), NEW_EMAIL)
    exchanges = [r["status"] for r in service_requests(base, ca_file, "/api/auth/token") if r["method"] == "POST"]
    c.equal("one code exchange, accepted", exchanges, [200])


def run(orvane, demoapp, outdir, sandbox):
    c = Checks()
    log_path = os.path.join(outdir, "account_e2e.log")
    state_dir = os.path.join(sandbox.root, "devservice")
    ca_file = os.path.join(state_dir, "tls", "cert.pem")
    env = dict(sandbox.env, ORVANE_DEVSERVICE_STATE=state_dir)
    opened = install_recorder_browser(sandbox)
    with open(log_path, "wb") as log_file:
        unlock_keyring(sandbox)
        tray, launcher, output, inspector = start_through_launch(orvane, demoapp, env, log_file)
        driver_proc = d = None
        try:
            driver_proc, d = attach_to_launcher(launcher, inspector, log_file, log_path)
            wait_for("scripts/launch to print the service", lambda: output.base, 60)
            sign_up(d, c, output.base, ca_file, os.path.join(outdir, "account_e2e.png"))
            sign_out_everywhere(d, c)
            sign_in_by_typing(d, c)
            sign_out_everywhere(d, c)
            browser_sign_in(d, c, orvane, demoapp, env, output.base, ca_file, opened)
            stop_from_page(d, c, launcher)
        except Exception:
            print(f"the test broke off; program and driver output: {log_path}")
            raise
        finally:
            if d:
                d.quit()
            end_launcher(launcher)
            output.close()
            if driver_proc:
                stop_process(driver_proc)
            stop_process(tray)
    check_sanitizer_output(c, log_path, "the launcher")
    return c.summary(log_path)


if __name__ == "__main__":
    sys.exit(desktop_test_main(__file__, run, "orvane-account-"))
