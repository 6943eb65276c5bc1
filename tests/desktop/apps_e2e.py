#!/usr/bin/env python3
"""A person's application round in the real window, driven through WebKitWebDriver.

    xvfb-run -a python3 apps_e2e.py <orvane> <orvane-demoapp> <output folder>

The launcher runs against the stand-in web service in a throw-away home. The person signs in,
clicks Install on the notes demo's card in the store (the service offers 1.0.0 only), sees
its progress, opens the application from the installed page (the demo program records how it
was started; the launch token on its command line is good for one redemption), the service
then publishes 1.1.0 and the person updates it from the updates page (closing the running copy
through the dialog), repairs it and uninstalls it from the installed page. Every step is a click on the page; the core does the work. Screenshots and the output of
the programs go to the output folder (apps_e2e_*.png, apps_e2e.log).
"""

import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
from apps_round import click_button, go, records, run_round, sign_in, text_shown  # noqa: E402
from apps_round import installed as installed_app  # noqa: E402
from orvane_sandbox import desktop_test_main  # noqa: E402
from orvane_webdriver import first_true, save_screenshot, settled, wait_for  # noqa: E402

APP = "orvane-demo-notes"
CARD = f'[data-app="{APP}"]'


def installed(d):
    return installed_app(d, APP)


def round_trip(d, c, service, record, outdir, stamp):
    sign_in(d, c)

    # Install from the store card, and see its progress.
    go(d, "Cửa hàng")
    d.element(f'{CARD}[data-state="notInstalled"]', timeout=30)
    d.script("""window.__e2eStates = [];
                window.__orvane.listen('platform://job-progress', (j) => window.__e2eStates.push(j.kind + ':' + j.state));""")
    # Installed after the start's size scan, so only the watcher can measure it.
    wait_for("the start's size scan", lambda: os.path.exists(stamp), 40)
    click_button(d, CARD, "Cài đặt")
    d.element(f'{CARD}[data-state="installed"]', timeout=120)
    states = first_true("the job's last state", lambda: (lambda s: s if s and s[-1] == "install:installed" else None)(
        d.script("return window.__e2eStates;"))) or d.script("return window.__e2eStates;")
    c.true("the install went through its states", "install:downloading" in states and states[-1] == "install:installed", json.dumps(states))
    save_screenshot(d, os.path.join(outdir, "apps_e2e_store.png"))
    app = installed(d)
    c.equal("the core installed the offered version", app and app["version"], "1.0.0")

    # Open it from the installed page.
    go(d, "Đã cài đặt")
    d.element(f'.inst-row{CARD}', timeout=30)
    # The bundle records no name: the row carries the catalogue's, not the id.
    c.equal("the installed row is named as in the store", settled(
        "the row's name", lambda: d.script(f"return document.querySelector('.inst-row{CARD} strong')?.textContent;"),
        "Notes"), "Notes")
    # Measured when the watcher saw the install, not only by the next start's scan.
    sized = lambda: "MB" in (d.script(f"return document.querySelector('.inst-row{CARD} small')?.textContent || '';") or "")
    try:
        wait_for("the row's size", sized, 60)
    except AssertionError:
        pass
    c.true("the installed row shows its size", sized(),
           d.script(f"return document.querySelector('.inst-row{CARD} small')?.textContent;"))
    click_button(d, f".inst-row{CARD}", "Mở")
    wait_for("the demo program to start", lambda: any(r.get("event") == "start" for r in records(record)), 30)
    args = next(r for r in records(record) if r.get("event") == "start")["args"]
    c.equal("the program got --from-launcher once", args.count("--from-launcher"), 1)
    c.true("and the launch operation's arguments", "--env=prod" in args and any(a.startswith("--auth-token=") for a in args), json.dumps(args))
    # The launch token on its command line, which every local user can read, is good once.
    token = next((a.split("=", 1)[1] for a in args if a.startswith("--auth-token=")), "")
    redeem = {"token": token, "app_id": APP}
    status, answer = service.post("/api/launcher/redeem-launch-token", redeem)
    c.equal("the application redeems its launch token", status, 200)
    status, answer = service.post("/api/launcher/redeem-launch-token", redeem)
    c.true("a second redemption of the token is refused",
           status == 401 and "LAUNCH_TOKEN_INVALID" in json.dumps(answer), f"{status} {json.dumps(answer)}")
    wait_for("the installed list to see it running", lambda: (installed(d) or {}).get("running"), 30)
    save_screenshot(d, os.path.join(outdir, "apps_e2e_installed.png"))

    # The service publishes 1.1.0; the person updates from the updates page.
    service.control({"op": "release", "app": APP, "version": None})
    go(d, "Cập nhật")
    click_button(d, "section.updates", "Kiểm tra ngay", timeout=30)
    d.element(f".upd-row{CARD}", timeout=60)
    click_button(d, f".upd-row{CARD}", "Cập nhật")
    wait_for("the close dialog", lambda: text_shown(d, "Đóng Notes để cập nhật?") or text_shown(d, f"Đóng {app['name']} để cập nhật?"), 120)
    click_button(d, ".dialog", "Đóng ứng dụng")
    wait_for("the update to finish", lambda: (installed(d) or {}).get("version") == "1.1.0", 120)
    c.true("the update toast", wait_for("the update toast", lambda: text_shown(d, "lên 1.1.0"), 30))
    c.true("the running copy was closed for it", any(r.get("event") == "exit" for r in records(record)), json.dumps(records(record)))
    save_screenshot(d, os.path.join(outdir, "apps_e2e_updates.png"))

    # Repair, then uninstall, from the installed page's menu.
    go(d, "Đã cài đặt")
    d.element(f".inst-row{CARD} summary", timeout=30)
    d.click(f".inst-row{CARD} summary")
    click_button(d, f".inst-row{CARD} .menu-items", "Sửa chữa")
    click_button(d, ".dialog", "Sửa chữa")
    c.true("the repair finished", wait_for("the repair toast", lambda: text_shown(d, "Đã sửa chữa"), 120))
    d.element(f".inst-row{CARD} summary", timeout=30)
    d.click(f".inst-row{CARD} summary")
    click_button(d, f".inst-row{CARD} .menu-items", "Gỡ cài đặt")
    click_button(d, ".dialog", "Gỡ cài đặt")
    c.true("the uninstall finished", wait_for("the uninstall toast", lambda: text_shown(d, "Đã gỡ"), 120))
    wait_for("the row to go", lambda: not d.script(f"return !!document.querySelector('.inst-row{CARD}');"), 30)
    c.equal("nothing of it is installed", installed(d), None)


def run(orvane, demoapp, outdir, sandbox):
    stamp = os.path.join(sandbox.local, "state", "sizes.stamp")

    def body(d, c, service, record):
        round_trip(d, c, service, record, outdir, stamp)
        reports = service.control({"op": "clearLog"})
        c.true("the control endpoint still answers", reports == {"ok": True}, json.dumps(reports))

    return run_round("apps_e2e", orvane, demoapp, outdir, sandbox, body,
                     prepare=lambda service: service.control({"op": "release", "app": APP, "version": "1.0.0"}))


if __name__ == "__main__":
    sys.exit(desktop_test_main(__file__, run, "orvane-apps-"))
