#!/usr/bin/env python3
"""The suite's applications as the catalogue names them, in the real window.

    xvfb-run -a python3 identity_e2e.py <orvane> <orvane-demoapp> <output folder>

The stand-in web service runs with a fresh suite seed, so every application id and name is one
the interface has never seen. A person signs in, reads the cloud page's use by application (the
catalogue's suite, by name), turns on the courses' watch switch, installs the notes application
from its store card, reports a problem from its installed row (the report keeps the
application), opens it, updates it to a newly published version through the close dialog and
uninstalls it: every dialog and toast names it as the catalogue does, never by its id. Every step
is a click or typing on the page; the core does the work. Screenshots and the programs' output go
to the output folder (identity_e2e_*.png, identity_e2e.log).
"""

import json
import os
import secrets
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
from apps_round import INVOKE, click_button, click_where, go, installed, records, run_round, sign_in, text_shown  # noqa: E402
from orvane_sandbox import desktop_test_main  # noqa: E402
from orvane_webdriver import save_screenshot, wait_for  # noqa: E402


def watch_calls(service):
    return [(r["method"], r["status"]) for r in service.requests("/api/me/watch/courses")]


def rounds(d, c, service, record, outdir):
    suite = service.suite
    notes = suite["notes"]
    card = f'[data-app="{notes["id"]}"]'
    c.true("the seeded ids are none of the demo's", all(not a["id"].startswith("orvane-") for a in suite.values()), json.dumps(suite))

    sign_in(d, c)

    # The cloud bar: the catalogue's suite, each by its name.
    go(d, "Đám mây")
    wait_for("the cloud legend", lambda: d.script("return document.querySelectorAll('.cloud .legend li').length;") == 5, 30)
    legend = d.script("return [...document.querySelectorAll('.cloud .legend li')].map((li) => [li.getAttribute('data-app'), li.textContent]);")
    want = [suite[r]["id"] for r in ("notes", "sketch", "board", "studio")] + ["other"]
    c.equal("the cloud bar's segments are the catalogue's suite", [x[0] for x in legend], want)
    c.true("each named as the catalogue names it",
           all(li[1].startswith(suite[r]["name"] + ":") for li, r in zip(legend, ("notes", "sketch", "board", "studio"))), json.dumps(legend))
    save_screenshot(d, os.path.join(outdir, "identity_e2e_cloud.png"))

    # The courses' watch switch, kept on the account.
    go(d, "Khóa học")
    wait_for("the watch switch", lambda: d.script("const b = document.querySelector('.courses input[type=checkbox]'); return !!b && !b.disabled;"), 30)
    d.click(".courses input[type=checkbox]")
    c.true("the switch toasts", wait_for("the courses toast", lambda: text_shown(d, "Bạn sẽ nhận thông báo khi khóa học mở."), 30))
    c.true("and is on", wait_for("the switch on", lambda: d.script("return document.querySelector('.courses input[type=checkbox]').checked;"), 30))
    c.equal("the account's watch list got the courses", watch_calls(service), [("PUT", 204)])

    # Install the notes application from its store card.
    go(d, "Cửa hàng")
    d.element(f'{card}[data-state="notInstalled"]', timeout=30)
    c.true("the store card shows the catalogue's name", d.script(f"return document.querySelector('{card} strong')?.textContent;") == notes["name"])
    click_button(d, card, "Cài đặt")
    d.element(f'{card}[data-state="installed"]', timeout=120)
    c.equal("the core installed the offered version", (installed(d, notes["id"]) or {}).get("version"), "1.0.0")

    # Its row on the installed page, and a report from there keeps the application.
    go(d, "Đã cài đặt")
    row = f".inst-row{card}"
    d.element(row, timeout=30)
    c.equal("the installed row is named as in the store", d.script(f"return document.querySelector('{row} strong')?.textContent;"), notes["name"])
    d.click(f"{row} summary")
    click_where(d, "the report link of the row",
                "return [...document.querySelectorAll(arguments[0] + ' .menu-items a')].find((a) => a.textContent.trim() === 'Báo lỗi') || null;", row)
    wait_for("the report page", lambda: d.script("return location.hash;").startswith("#/report?app="), 30)
    wait_for("the report's subject", lambda: d.script("return document.querySelector('select[name=app]')?.value;") == notes["id"], 30)
    c.equal("the report is about the application, under its catalogue name",
            d.script("return document.querySelector('select[name=app]').selectedOptions[0].textContent;"), notes["name"])
    save_screenshot(d, os.path.join(outdir, "identity_e2e_report.png"))

    # Open it, so that its update must close it.
    go(d, "Đã cài đặt")
    click_button(d, row, "Mở")
    wait_for("the demo program to start", lambda: any(r.get("event") == "start" for r in records(record)), 30)
    wait_for("the installed list to see it running", lambda: (installed(d, notes["id"]) or {}).get("running"), 30)

    # The service publishes 1.1.0; the update's close dialog and result name the application.
    service.control({"op": "release", "app": notes["id"], "version": None})
    go(d, "Cập nhật")
    click_button(d, "section.updates", "Kiểm tra ngay")
    d.element(f".upd-row{card}", timeout=60)
    click_button(d, f".upd-row{card}", "Cập nhật")
    c.true("the close dialog names the application",
           wait_for("the close dialog", lambda: d.script("return document.querySelector('.dialog')?.textContent || '';").find(f"Đóng {notes['name']} để cập nhật?") >= 0, 120))
    save_screenshot(d, os.path.join(outdir, "identity_e2e_close.png"))
    click_button(d, ".dialog", "Đóng ứng dụng")
    wait_for("the update to finish", lambda: (installed(d, notes["id"]) or {}).get("version") == "1.1.0", 120)
    c.true("the update toast names it", wait_for("the update toast", lambda: text_shown(d, f"Đã cập nhật {notes['name']} lên 1.1.0."), 30))

    # Uninstall: the toast names it, though it is no longer installed. The toasts so far are
    # closed first, as a person clears them from over the row's menu.
    while d.script("return document.querySelectorAll('.toast-close').length;"):
        d.click(".toast-close")
    go(d, "Đã cài đặt")
    d.element(f"{row} summary", timeout=30)
    d.click(f"{row} summary")
    click_button(d, f"{row} .menu-items", "Gỡ cài đặt")
    click_button(d, ".dialog", "Gỡ cài đặt")

    # Should the core still see the application running (it was closed for the update), the page
    # asks to close it first, and a person says yes.
    def uninstalled_or_asked():
        if text_shown(d, f"Đã gỡ {notes['name']}."):
            return "toast"
        asked = d.script("return [...document.querySelectorAll('.dialog button')].some((b) => b.textContent.trim() === 'Đóng và tiếp tục');")
        return "asked" if asked else None

    try:
        if wait_for("the uninstall toast or the close question", uninstalled_or_asked, 120) == "asked":
            print("note: the core still saw the application running; the page asked to close it")
            click_button(d, ".dialog", "Đóng và tiếp tục")
        c.true("the uninstall toast names it", wait_for("the uninstall toast", lambda: text_shown(d, f"Đã gỡ {notes['name']}."), 120))
    except AssertionError:
        print("page:", d.script("return document.body.innerText;"))
        print("core:", json.dumps(installed(d, notes["id"])), json.dumps(d.call(INVOKE, "platform_list_jobs", {})))
        raise
    c.true("and never by its id", not text_shown(d, notes["id"]))
    save_screenshot(d, os.path.join(outdir, "identity_e2e_uninstalled.png"))
    c.equal("nothing of it is installed", installed(d, notes["id"]), None)


def run(orvane, demoapp, outdir, sandbox):
    seed = "e" + secrets.token_hex(5)
    pin_notes = lambda service: service.control({"op": "release", "app": service.suite["notes"]["id"], "version": "1.0.0"})  # noqa: E731
    return run_round("identity_e2e", orvane, demoapp, outdir, sandbox,
                     lambda d, c, service, record: rounds(d, c, service, record, outdir), prepare=pin_notes, suite_seed=seed)


if __name__ == "__main__":
    sys.exit(desktop_test_main(__file__, run, "orvane-identity-"))
