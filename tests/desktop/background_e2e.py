#!/usr/bin/env python3
"""What the main window's background work does in the real window, driven through WebKitWebDriver.

    xvfb-run -a python3 background_e2e.py <orvane> <orvane-demoapp> <output folder>

The launcher runs against the stand-in web service in a throw-away home, signed out at first.

- Reports: one anonymous report waits in the core's outbox before the start and reaches the
  service at start while the window shows the sign-in page; a second one queued meanwhile goes
  out when the person signs in, with its "sent" toast; the home page then offers both to the
  account and adding them moves them there.
- Installed page: with nothing installed its header reads a known "0 B" and the per-user folder
  the installs really go to; after an install from the store it shows the measured size.
- Updates: once a newer version is published and the running application makes the installed
  list change, the badge counts the update; the updates page shows that kept check without
  asking the service again, and updating makes one progress toast (saying it waits for the
  application to close) and one result toast, with no offer of the update that runs; afterwards
  the page and the badge agree.
- An open that fails (the program was deleted) says the same on the toast and on the row; an
  uninstall drops the application from the size map.

Screenshots and the programs' output go to the output folder (background_e2e_*.png,
background_e2e.log).
"""

import json
import os
import sys
import time
import uuid

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
from orvane_sandbox import Devservice, desktop_test_main, end_attached, launch_attached, unlock_keyring  # noqa: E402
from orvane_webdriver import INVOKE, Checks, check_sanitizer_output, click_button, save_screenshot, wait_for  # noqa: E402
from orvane_webdriver import follow_nav_link as go, read_jsonl as records  # noqa: E402

APP = "orvane-demo-notes"
EMAIL = "an@example.test"
PASSWORD = "correct horse 1"
CARD = f'[data-app="{APP}"]'


def queue_report(outbox, title, client_id):
    """Puts an anonymous report into the core's outbox as the report page queues one."""
    report = {
        "idempotencyKey": str(uuid.uuid4()),
        "payload": {"app": "launcher", "title": title, "description": title + ": mô tả chi tiết của sự cố.", "severity": "major",
                    "consentContact": {"email": False, "phone": False}, "sysInfo": None, "crashSignature": None,
                    "anonymous": True, "clientId": client_id, "relatedCode": None},
        "includeLog": False, "logText": None, "log": None, "title": title, "app": "launcher", "signedIn": False, "attachments": [],
    }
    local_id = str(uuid.uuid4())
    item = {"localId": local_id, "json": json.dumps(report, ensure_ascii=False),
            "createdAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
    os.makedirs(outbox, mode=0o700, exist_ok=True)
    path = os.path.join(outbox, local_id + ".json")
    with open(path + ".tmp", "w") as f:
        json.dump(item, f, indent=2, ensure_ascii=False)
    os.chmod(path + ".tmp", 0o600)
    os.rename(path + ".tmp", path)


def received(service, title):
    return next((r for r in service.control({"op": "reports"})["reports"] if r["payload"]["title"] == title), None)


def installed(d):
    got = d.call(INVOKE, "platform_list_installed_apps", {})
    return next((a for a in got.get("ok") or [] if a["id"] == APP), None)


def text_of(d, css):
    return d.script("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", css) or ""


def watch_toasts(d):
    """From now on the page records every toast it shows as "<toast id>|<code>|<title>"."""
    d.script("""window.__e2eToasts = [];
        const seen = () => document.querySelectorAll('[data-testid=toast]').forEach((el) => {
          const entry = el.dataset.id + '|' + el.dataset.code + '|' + el.querySelector('.toast-title').textContent;
          if (!window.__e2eToasts.includes(entry)) window.__e2eToasts.push(entry);
        });
        seen();
        new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true });""")


def reports_round(d, c, service, sandbox, outdir):
    client = str(uuid.uuid4())
    c.true("the start's report reached the service while the sign-in page shows",
           wait_for("the report queued before the start", lambda: received(service, "Báo lỗi trước khi mở"), 30) is not None)
    c.true("and no report page was opened for it", d.script("return location.hash;").startswith("#/signin"),
           d.script("return location.hash;"))
    queue_report(os.path.join(sandbox.local, "outbox", "reports"), "Báo lỗi lúc chưa đăng nhập", client)

    d.type("section.signin input[name=email]", EMAIL)
    d.type("section.signin input[name=password]", PASSWORD)
    d.click("section.signin button[type=submit]")
    second = wait_for("the second report", lambda: received(service, "Báo lỗi lúc chưa đăng nhập"), 30)
    sent_toasts = lambda: d.script(  # noqa: E731
        "return [...document.querySelectorAll('[data-testid=toast][data-code=\"T-11\"]')].map((e) => e.innerText);")
    sent = wait_for("the sent toast", lambda: next((x for x in sent_toasts() if second["code"] in x), None), 30)
    c.true("signing in sent the report queued meanwhile, with its toast", "Xem báo lỗi" in sent, sent)
    offer = wait_for("the offer of the anonymous reports", lambda: text_of(d, ".dialog"), 30)
    c.true("the home page offers both to the account", d.script("return location.hash;").startswith("#/main")
           and "Thêm 2 báo cáo" in offer, offer)
    save_screenshot(d, os.path.join(outdir, "background_e2e_claim.png"))
    click_button(d, ".dialog", "Thêm vào")
    for title in ("Báo lỗi trước khi mở", "Báo lỗi lúc chưa đăng nhập"):
        c.true(f"{title!r} now belongs to the account",
               wait_for(f"the claim of {title!r}", lambda: (received(service, title) or {}).get("userId"), 30) is not None)
    c.equal("nothing waits in the outbox", d.call(INVOKE, "platform_report_outbox_list", {}), {"ok": []})


def installed_round(d, c, sandbox, stamp):
    own = os.path.join(sandbox.local, "apps")
    go(d, "Đã cài đặt")
    want = f"Tổng dung lượng 0 B · Thư mục cài đặt {own}"
    try:
        wait_for("the installed page's header", lambda: text_of(d, "[data-testid=inst-usage]") == want, 30)
    except AssertionError:
        pass
    c.equal("nothing installed: a known 0 B in the folder installs go to", text_of(d, "[data-testid=inst-usage]"), want)

    go(d, "Cửa hàng")
    d.element(f'{CARD}[data-state="notInstalled"]', timeout=30)
    # Installed after the start's size scan, so the watcher measures it.
    wait_for("the start's size scan", lambda: os.path.exists(stamp), 40)
    click_button(d, CARD, "Cài đặt")
    d.element(f'{CARD}[data-state="installed"]', timeout=120)
    app = installed(d)
    c.true("it went into the per-user folder the header named", app and app["installPath"].startswith(own + "/"), json.dumps(app))
    go(d, "Đã cài đặt")
    d.element(f".inst-row{CARD}", timeout=30)
    measured = lambda: "MB" in text_of(d, "[data-testid=inst-usage]")  # noqa: E731
    c.true("the header shows the measured total", wait_for("the measured total", measured, 30),
           text_of(d, "[data-testid=inst-usage]"))


def updates_round(d, c, service, sandbox, outdir, record):
    service.control({"op": "release", "app": APP, "version": None})
    # Starting the application changes the installed list; the background work checks then.
    click_button(d, f".inst-row{CARD}", "Mở")
    wait_for("the demo program to start", lambda: any(r.get("event") == "start" for r in records(record)), 30)
    badge = wait_for("the update badge", lambda: text_of(d, "[data-testid=badge-updates]"), 60)
    c.equal("the badge counts the update", badge, "1")
    releases_before = len(service.requests(f"/api/apps/{APP}/releases.json"))
    watch_toasts(d)

    go(d, "Cập nhật")
    d.element(f".upd-row{CARD}", timeout=30)
    c.equal("the page shows the kept check: one row, as the badge says",
            d.script("return document.querySelectorAll('.upd-row').length;"), 1)
    c.equal("without asking the service again", len(service.requests(f"/api/apps/{APP}/releases.json")), releases_before)
    offered_before = len(d.script("return window.__e2eToasts;"))

    click_button(d, f".upd-row{CARD}", "Cập nhật")
    waiting = wait_for("the waiting toast", lambda: (lambda x: x if "Đang chờ đóng" in x else None)(
        text_of(d, '[data-testid=toast][data-code="T-03"]')), 120)
    c.true("the toast of a job waiting for the close says it waits, not that it downloads",
           "Đang tải" not in waiting and "Hủy tải" not in waiting, waiting)
    save_screenshot(d, os.path.join(outdir, "background_e2e_waiting.png"))
    wait_for("the close dialog", lambda: "để cập nhật" in text_of(d, ".dialog"), 60)
    click_button(d, ".dialog", "Đóng ứng dụng")
    wait_for("the update to finish", lambda: (installed(d) or {}).get("version") == "1.1.0", 120)
    wait_for("the result toast", lambda: "lên 1.1.0" in " ".join(d.script("return window.__e2eToasts;")), 30)
    wait_for("the badge to go", lambda: not d.script("return !!document.querySelector('[data-testid=badge-updates]');"), 30)
    c.equal("the page agrees with the badge", d.script("return document.querySelectorAll('.upd-row').length;"), 0)

    seen = d.script("return window.__e2eToasts;")
    later = seen[offered_before:]
    by_code = lambda code: sorted({e.split("|")[0] for e in later if e.split("|")[1] == code})  # noqa: E731
    c.equal("one progress toast", len(by_code("T-03")), 1)
    c.equal("no 'is installed' toast for an update", [e for e in later if "Đã cài đặt" in e], [])
    c.equal("one result toast", len([e for e in later if e.endswith("lên 1.1.0.")]), 1)
    c.equal("no offer of the update that runs", by_code("T-02"), [])
    c.equal("the offer shown before it was taken back once the update ran",
            d.script("return document.querySelectorAll('[data-testid=toast][data-code=\"T-02\"]').length;"), 0)
    print("toasts seen during the update:", json.dumps(later, ensure_ascii=False))


def open_failure_and_uninstall(d, c, sandbox, outdir):
    app = installed(d)
    os.remove(app["exePath"])
    go(d, "Đã cài đặt")
    wait_for("the row to lose its program", lambda: not (installed(d) or {}).get("running"), 30)
    click_button(d, f".inst-row{CARD}", "Mở")
    toast = wait_for("the failure toast", lambda: text_of(d, '[data-testid=toast][data-code="E-INST-010"] .toast-title'), 30)
    row = wait_for("the row's note", lambda: text_of(d, f".inst-row{CARD} .row-note"), 30)
    c.equal("the row says what the toast says", row.strip(), toast.strip())
    c.true("the button no longer says it opens", wait_for("the button to be back", lambda: d.script(
        f"const b = document.querySelector('.inst-row{CARD} button.primary'); return b && !b.disabled;"), 30))
    save_screenshot(d, os.path.join(outdir, "background_e2e_open_failed.png"))
    # The toasts sit over the lower part of the window, where the row's menu opens: a person
    # closes them first.
    close = "[data-testid=toast] .toast-close"
    for _ in range(10):
        if not d.script(f"return !!document.querySelector('{close}');"):
            break
        d.click(close)

    sizes = os.path.join(sandbox.local, "state", "sizes.json")
    wait_for("the size of the installed app", lambda: APP in read_json(sizes), 30)
    d.click(f".inst-row{CARD} summary")
    click_button(d, f".inst-row{CARD} .menu-items", "Gỡ cài đặt")
    click_button(d, ".dialog", "Gỡ cài đặt")
    wait_for("the row to go", lambda: not d.script(f"return !!document.querySelector('.inst-row{CARD}');"), 120)
    c.true("the size map dropped the removed app", wait_for("the size map", lambda: APP not in read_json(sizes), 30),
           json.dumps(read_json(sizes)))


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return {}


def run(orvane, demoapp, outdir, sandbox):
    c = Checks()
    log_path = os.path.join(outdir, "background_e2e.log")
    record = os.path.join(sandbox.root, "demoapp-record.jsonl")
    os.makedirs(sandbox.local, mode=0o700, exist_ok=True)
    with open(os.path.join(sandbox.local, "settings.json"), "w") as f:
        json.dump({"firstrun.done": True, "consent.terms": {"version": "2026-10-15", "acceptedAt": "2026-10-20T08:00:00Z"}}, f)
    queue_report(os.path.join(sandbox.local, "outbox", "reports"), "Báo lỗi trước khi mở", str(uuid.uuid4()))
    with open(log_path, "wb") as log_file:
        service = Devservice(os.path.join(sandbox.root, "devservice"), demo_dir=os.path.dirname(demoapp), output=log_file)
        launcher = driver_proc = d = None
        try:
            service.control({"op": "addUser", "email": EMAIL, "password": PASSWORD, "name": "Nguyễn An"})
            service.control({"op": "release", "app": APP, "version": "1.0.0"})
            unlock_keyring(sandbox)
            env = dict(sandbox.env, **service.env(), ORVANE_DEMOAPP_RECORD=record)
            launcher, driver_proc, d = launch_attached(orvane, env, log_file)
            wait_for("the sign-in page", lambda: d.script("return location.hash;").startswith("#/signin"), 30)
            reports_round(d, c, service, sandbox, outdir)
            installed_round(d, c, sandbox, os.path.join(sandbox.local, "state", "sizes.stamp"))
            updates_round(d, c, service, sandbox, outdir, record)
            open_failure_and_uninstall(d, c, sandbox, outdir)
        except Exception:
            if d:
                save_screenshot(d, os.path.join(outdir, "background_e2e_failed.png"))
                try:
                    print("toasts seen:", json.dumps(d.script("return window.__e2eToasts || null;"), ensure_ascii=False))
                except Exception:  # noqa: BLE001 - only a diagnostic
                    pass
            print(f"the test broke off; program and driver output: {log_path}")
            raise
        finally:
            end_attached(launcher, driver_proc, d)
            service.stop()
    check_sanitizer_output(c, log_path, "the launcher")
    return c.summary(log_path)


if __name__ == "__main__":
    sys.exit(desktop_test_main(__file__, run, "orvane-background-"))
