#!/usr/bin/env python3
"""The daily surfaces in the real window, worked as a person would with xdotool.

    xvfb-run -a python3 daily_e2e.py <orvane> <orvane-demoapp> <output folder>

In a throw-away home with its own session bus, a tray host (trayer) and the stand-in web
service, the launcher starts signed out; the test signs in through the page, installs the
stand-in's demo application, then: presses the global hotkey with xdotool (the palette opens
over the hidden window), types a query and Enter (the installed application starts and the
window hides); clicks the tray icon (the quick panel shows and fetches the live account
figures); changes the hotkey in the settings' dialog by pressing the new keys (the new
combination opens the palette at once, the old one no longer does). The program's output goes
to daily_e2e.log in the output folder.
"""

import json
import os
import re
import shutil
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
sys.path.insert(0, os.path.join(here, "..", "..", "tools"))
from launcher_e2e import end_started_apps, read_records, run_job  # noqa: E402
from orvane_sandbox import Devservice, desktop_test_main, end_run, start_launcher, unlock_keyring  # noqa: E402
from orvane_webdriver import (INVOKE, LISTEN, Checks, answer, check_sanitizer_output, free_port,  # noqa: E402
                              page_ready, port_open, save_screenshot, settled, start_driver, wait_for)
from orvane_webdriver import page_events as events  # noqa: E402
from orvane_webdriver import click_button  # noqa: E402
from signin_e2e import service_requests  # noqa: E402
from tray_e2e import attempt, click_icon, start_trayer, tray_icon_centre, window_visible, xdotool  # noqa: E402

EMAIL, PASSWORD = "an@example.test", "correct horse 1"
APP_ID = "orvane-demo-notes"
EVENTS = ["platform://hotkey-triggered", "platform://job-progress", "platform://installed-apps-changed"]
SEEDED_SETTINGS = {
    "firstrun.done": True,
    "consent.terms": {"version": "2026-10-15", "acceptedAt": "2026-10-20T08:00:00Z"},
    "general.language": "vi",
}


def route(d):
    return d.script("return location.hash;")


def at_route(d, want, timeout=60):
    return attempt(f"the page at {want}", lambda: route(d).split("?")[0] == "#" + want, timeout)


def hide_main(d):
    d.call(INVOKE, "platform_hide_window", {"name": "main"})
    return attempt("the main window to hide", lambda: not window_visible(d, "main"))


def palette_focused(d):
    return attempt("the quick-open box", lambda: d.script(
        "return document.hasFocus() && document.activeElement?.getAttribute('role') === 'combobox';"))


def sign_in(d, c):
    c.true("a signed-out start shows the sign-in page", at_route(d, "/signin", 30), route(d))
    # The language is chosen before signing in, on the sign-in page itself.
    c.true("the sign-in page is in Vietnamese", attempt("the heading", lambda: heading(d) == "Đăng nhập"), heading(d))
    click_button(d, "[data-testid=language-choice]", "English")
    c.true("choosing English turns the page English at once", attempt("the heading", lambda: heading(d) == "Sign in"),
           heading(d))
    c.equal("and keeps it as the setting the tray reads too",
            answer(d.call(INVOKE, "platform_settings_get", {})).get("general.language"), "en")
    d.type("section.signin input[name=email]", EMAIL)
    d.type("section.signin input[name=password]", PASSWORD)
    d.click("section.signin button[type=submit]")
    c.true("signed in, the page is at /main", at_route(d, "/main", 30), route(d))


def heading(d):
    return d.script("return document.querySelector('h1')?.textContent || null;")


def check_hotkey_opens_app(d, c, record):
    c.true("the main window hides", hide_main(d))
    xdotool("key", "ctrl+alt+space")
    c.true("the hotkey shows the window at /palette",
           attempt("the palette", lambda: window_visible(d, "main") and route(d) == "#/palette"), route(d))
    c.true("the quick-open box has the keyboard", palette_focused(d))
    c.equal("hotkey-triggered", attempt("the event", lambda: events(d, "platform://hotkey-triggered")),
            [{"combo": "Ctrl+Alt+Space"}])
    # The window has the keyboard: the query is typed as keys.
    xdotool("type", "--delay", "60", "notes")
    c.true("the installed app is offered", attempt("the match", lambda: d.script(
        "const o = document.querySelector('[role=option][aria-selected=true]'); return o && o.textContent;").startswith("Notes")),
        d.script("return [...document.querySelectorAll('[role=option]')].map((o) => o.textContent);"))
    xdotool("key", "Return")
    started = attempt("the app to start", lambda: [r for r in read_records(record) if r["event"] == "start"], 60)
    c.true("Enter starts the installed app from the launcher", bool(started) and "--from-launcher" in started[0]["args"],
           json.dumps(started))
    c.true("choosing hides the window and leaves the page at /main",
           attempt("the window to hide", lambda: not window_visible(d, "main") and route(d) == "#/main"), route(d))


def check_tray_panel(d, c, base, ca_file):
    c.true("the tray icon docked", attempt("the icon", tray_icon_centre) is not None)
    before = len(service_requests(base, ca_file, "/api/me/usage"))
    click_icon()
    c.true("a click on the icon shows the quick panel", attempt("the panel", lambda: window_visible(d, "quick-panel")))
    # The panel's own page asks the service for the account's figures behind its meters.
    fetched = attempt("the panel's usage request", lambda: [
        r for r in service_requests(base, ca_file, "/api/me/usage")[before:] if r["status"] == 200], 60)
    c.true("the quick panel fetched the live meters", bool(fetched),
           json.dumps(service_requests(base, ca_file, "/api/me/usage")[before:]))
    meters = panel_meters(d)
    # The stand-in's account holds more credit than its plan grants a month: the balance alone.
    c.true("the panel shows the credit meter with its figures", re.fullmatch(r"Credit: [\d,.]+ (of [\d,.]+ )?left", meters.get("credit") or ""),
           json.dumps(meters))
    c.true("and the cloud meter in GB", re.fullmatch(r"Cloud: [\d.]+ of [\d.]+ GB", meters.get("cloud") or ""), json.dumps(meters))
    xdotool("key", "Escape")
    c.true("Escape hides the panel", attempt("the panel to hide", lambda: not window_visible(d, "quick-panel")))


def in_panel(d, action):
    """Runs `action(d)` on the quick panel's own page (the driver sees it as a second window)
    and returns its answer (None without a panel); the driver is back on the main window's
    page afterwards."""
    main = d.cmd("GET", "/window")
    try:
        for handle in d.cmd("GET", "/window/handles"):
            if handle == main:
                continue
            d.cmd("POST", "/window", {"handle": handle})
            if d.script("return location.hash;") == "#/tray-panel":
                return action(d)
        return None
    finally:
        d.cmd("POST", "/window", {"handle": main})


def on_panel(d, probe, what, timeout=60):
    """Waits for `probe(d)` to answer truthy on the quick panel's page; that answer, or None."""
    return in_panel(d, lambda d: attempt(what, lambda: probe(d), timeout))


PANEL_TEXTS = """
const q = (css) => document.querySelector(css)?.textContent ?? null;
const panel = document.querySelector('[data-testid=tray-panel]');
return panel && {
  header: q('[data-testid=tray-panel] header'),
  credit: q('[data-testid=meter-credit] span'),
  cloud: q('[data-testid=meter-cloud] span'),
  news: document.querySelectorAll('#panel-news + ul li').length,
  open: q('.tray-panel-foot button.primary'),
  text: panel.innerText,
};"""


def panel_texts(d):
    return d.script(PANEL_TEXTS)


def panel_meters(d):
    """The quick panel's meter texts once its figures are in."""
    found = on_panel(d, lambda d: (lambda m: m if m and m["credit"] and m["credit"].endswith("left") else None)(
        panel_texts(d)), "the panel's meters")
    return found or {}


def check_panel_follows_main(d, c, outdir):
    """The quick panel is hidden while the main window has the keyboard: what the main window
    changes must be in the panel's page at once, before the tray icon shows it again."""
    d.call(INVOKE, "platform_show_window", {"name": "main", "route": "/settings"})
    c.true("the settings page", at_route(d, "/settings"), route(d))
    c.true("the quick panel is hidden", not window_visible(d, "quick-panel"))
    c.true("the panel's page is in English before the switch", on_panel(
        d, lambda d: (panel_texts(d) or {}).get("open") == "Open orvane", "the English panel"))

    d.click("#set-general select option[value=vi]")
    c.true("the main window turns Vietnamese", attempt("the heading", lambda: heading(d) == "Cài đặt"), heading(d))
    vi = on_panel(d, lambda d: (lambda p: p if p and p["open"] == "Mở orvane" else None)(panel_texts(d)), "the Vietnamese panel")
    c.true("the hidden panel follows the language at once", vi is not None and not window_visible(d, "quick-panel"),
           json.dumps(vi))

    click_button(d, "#set-account", "Đăng xuất")
    click_button(d, ".dialog", "Đăng xuất")
    c.true("signed out, the main window is at the sign-in page", at_route(d, "/signin"), route(d))
    out = on_panel(d, lambda d: (lambda p: p if p and "Bạn chưa đăng nhập." in p["header"] else None)(panel_texts(d)),
                   "the signed-out panel")
    c.true("the hidden panel drops the account at once: no name, plan, figures or news",
           out is not None and "Nguyễn An" not in out["text"] and "Plus" not in out["text"]
           and out["credit"] == "Tín dụng" and out["cloud"] == "Đám mây" and out["news"] == 0, json.dumps(out))

    c.true("the main window hides", hide_main(d))
    click_icon()
    c.true("a click on the icon shows the quick panel", attempt("the panel", lambda: window_visible(d, "quick-panel")))
    shown = on_panel(d, lambda d: panel_texts(d), "the shown panel")
    c.true("shown, the panel is Vietnamese and signed out, with its meters leading to sign-in",
           shown is not None and shown["open"] == "Mở orvane" and "Bạn chưa đăng nhập." in shown["header"]
           and "Nguyễn An" not in shown["text"] and shown["news"] == 0, json.dumps(shown))
    in_panel(d, lambda d: (save_screenshot(d, os.path.join(outdir, "daily_panel_signed_out.png")),
                           d.click("[data-testid=meter-credit]")))
    c.true("its credit meter leads the main window to sign-in",
           attempt("the main window", lambda: window_visible(d, "main") and route(d).startswith("#/signin")), route(d))


def check_hotkey_change(d, c):
    d.call(INVOKE, "platform_show_window", {"name": "main", "route": "/settings?section=quick"})
    c.true("the settings page", at_route(d, "/settings"), route(d))
    quick_open = "const s = document.querySelector('#set-quick select'); return s && [s.value, s.disabled];"
    c.equal("web tools open in the browser, and the page offers no other choice",
            settled("the quick-open setting", lambda: d.script(quick_open), ["browser", True]), ["browser", True])
    d.click("#set-quick button")
    d.element("[data-testid=hotkey-capture]")
    c.true("the capture box has the keyboard", attempt("the focus", lambda: d.script(
        "return document.activeElement && document.activeElement.dataset.testid === 'hotkey-capture';")))
    alert = "return document.querySelector('.dialog [role=alert]')?.textContent || '';"
    xdotool("key", "super+l")
    c.true("a combination the desktop keeps is refused in the dialog's words",
           attempt("the refusal", lambda: "belongs to the desktop" in (d.script(alert) or "")), d.script(alert))
    xdotool("key", "ctrl+alt+j")
    c.true("the new keys are captured", attempt("the capture", lambda: d.script(
        "return document.querySelector('[data-testid=hotkey-capture]').textContent;") == "Ctrl Alt J"))
    d.click(".dialog button.primary")
    c.true("the settings show the new shortcut", attempt("the value", lambda: d.script(
        "return document.querySelector('[data-testid=hotkey-value]')?.textContent;") == "Ctrl Alt J"))
    c.equal("kept as the setting", settled("the setting", lambda: answer(d.call(INVOKE, "platform_settings_get", {})).get(
        "quick.hotkey"), "Ctrl+Alt+J"), "Ctrl+Alt+J")

    d.script("location.hash = '#/main';")
    c.true("the main window hides", hide_main(d))
    xdotool("key", "ctrl+alt+j")
    c.true("the new shortcut opens the palette at once",
           attempt("the palette", lambda: window_visible(d, "main") and route(d) == "#/palette"), route(d))
    c.equal("hotkey-triggered names it", attempt("the event", lambda: events(d, "platform://hotkey-triggered")[1:]),
            [{"combo": "Ctrl+Alt+J"}])
    palette_focused(d)
    xdotool("key", "Escape")
    c.true("Escape closes the palette and hides the window", attempt("the window to hide", lambda: not window_visible(d, "main")))
    # Key presses reach the launcher in order: once the new shortcut's press has been handled, so
    # has the old one's before it.
    before = len(events(d, "platform://hotkey-triggered"))
    xdotool("key", "ctrl+alt+space")
    xdotool("key", "ctrl+alt+j")
    c.equal("the old shortcut no longer opens anything", attempt(
        "the new shortcut's event", lambda: events(d, "platform://hotkey-triggered")[before:]), [{"combo": "Ctrl+Alt+J"}])


def run(orvane, demoapp, outdir, sandbox):
    c = Checks()
    log_path = os.path.join(outdir, "daily_e2e.log")
    log_file = open(log_path, "wb")
    record = os.path.join(sandbox.root, "demoapp.jsonl")
    service = trayer = launcher = driver_proc = d = None
    try:
        service = Devservice(os.path.join(sandbox.root, "devservice"), os.path.dirname(demoapp), output=log_file)
        service.control({"op": "addUser", "email": EMAIL, "password": PASSWORD, "name": "Nguyễn An"})
        base, ca_file = service.info["base"], service.info["caFile"]
        os.makedirs(sandbox.local, exist_ok=True)
        with open(os.path.join(sandbox.local, "settings.json"), "w") as f:
            json.dump(SEEDED_SETTINGS, f)
        unlock_keyring(sandbox)
        trayer = start_trayer(log_file)
        inspector = f"127.0.0.1:{free_port()}"
        env = dict(sandbox.env, **service.env(), ORVANE_DEMOAPP_RECORD=record, WEBKIT_INSPECTOR_SERVER=inspector)
        launcher = start_launcher(orvane, env, log_file)
        wait_for("the launcher's automation server", lambda: launcher.poll() is None and port_open(inspector), 60)
        driver_proc, d = start_driver(free_port(), log_file, target=inspector)
        d.start()
        wait_for("the interface page with its bridge", lambda: page_ready(d))
        c.equal("listen to the core's events", d.call(LISTEN, EVENTS), True)

        sign_in(d, c)
        if run_job(d, c, "install", "install the demo app"):
            check_hotkey_opens_app(d, c, record)
        check_tray_panel(d, c, base, ca_file)
        check_hotkey_change(d, c)
        check_panel_follows_main(d, c, outdir)
        c.equal("stop from the page", d.call(INVOKE, "platform_launcher_stop", {"reason": "user"}), {"ok": None})
        d.quit()
        try:
            code = launcher.wait(timeout=60)
        except Exception:  # noqa: BLE001 - shown as the failure
            code = "still running after 60 s"
        c.equal("the launcher exits with 0", code, 0)
    except Exception:
        print(f"the test broke off; program and driver output: {log_path}")
        raise
    finally:
        end_run(d, launcher, procs=(driver_proc, trayer), service=service, log_file=log_file,
                after_launcher=lambda: end_started_apps(record))
    check_sanitizer_output(c, log_path, "the launcher")
    return c.summary(log_path)


if __name__ == "__main__":
    if shutil.which("xdotool") is None:
        print("SKIP: xdotool is not installed (package xdotool)")
        sys.exit(77)
    sys.exit(desktop_test_main(__file__, run, "orvane-daily-"))
