#!/usr/bin/env python3
"""End-to-end test of the tray icon on a desktop whose tray is a status notifier host (no XEmbed
tray), with the real launcher.

    xvfb-run -a python3 status_notifier_e2e.py <orvane> <output folder>

Inside a private session bus it starts a small status notifier host
(tests/support/status_notifier_host.py), then the `orvane` program (a build with automation) in
a throw-away home; WebKitWebDriver attaches to the main window's page. The host takes the
launcher's item as a desktop's host does, reads its picture, tooltip and menu, and clicks it:
Activate (a left click) shows and hides the quick panel, SecondaryActivate is answered, a menu
entry opens the settings, a new tray state reaches the tooltip and the menu, and a host that
restarts gets the item again. The program's output goes to status_notifier_e2e.log in the output
folder. Exit status 77: a tool it needs is missing.
"""

import json
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
from orvane_sandbox import end_run  # noqa: E402
from orvane_webdriver import INVOKE, LISTEN, Checks, check_sanitizer_output  # noqa: E402
from tray_e2e import (attempt, check_menu_settings, notices, start_english_launcher, start_service,  # noqa: E402
                      tray_test_main, window_visible)

HOST = os.path.join(here, "..", "support", "status_notifier_host.py")
EVENTS = ["platform://tray-action", "platform://shutdown"]
MENU = ["Open orvane", "Quick open\tCtrl Alt Space", "Notifications", "Cloud", "Credit AI", "Pause notifications",
        "Settings", "Report a problem\u2026", "-", "Stop for now"]
PAUSE_MENU = ["For 1 hour", "Until tomorrow morning", "For 3 days", "For 7 days"]


def ask_host(method, *args):
    subprocess.run(["dbus-send", "--session", "--type=method_call", "--dest=org.kde.StatusNotifierWatcher",
                    "/StatusNotifierWatcher", f"org.orvane.TestHost.{method}", *args], check=True, timeout=10)


def recorded(record, event, after=0):
    return [e for e in notices(record)[after:] if e.get("event") == event]


def ask_and_wait(record, event, method, *args):
    """Asks the host for `method` and waits for its record line."""
    before = len(notices(record))
    ask_host(method, *args)
    return (attempt(f"the host's {event}", lambda: recorded(record, event, before)) or [{}])[0]


def snapshot(record):
    return ask_and_wait(record, "snapshot", "Snapshot")


def check_item(c, record):
    registered = attempt("the item to register", lambda: recorded(record, "registered"), 20)
    c.true("the launcher's item registers with the host", bool(registered), json.dumps(notices(record)))
    if not registered:
        return False
    c.true("under a name of its own", registered[0]["service"].startswith("org.kde.StatusNotifierItem-"),
           registered[0]["service"])
    shot = snapshot(record)
    props = shot.get("properties", {})
    c.equal("the item's properties", {k: props.get(k) for k in
                                      ("Id", "Category", "Status", "ItemIsMenu", "Menu", "Title", "ToolTip")},
            {"Id": "orvane-tray", "Category": "ApplicationStatus", "Status": "Active", "ItemIsMenu": False,
             "Menu": "/MenuBar", "Title": "orvane", "ToolTip": ["", [], "orvane", ""]})
    c.equal("its picture: 32 x 32 ARGB", props.get("IconPixmap"), [[32, 32, 32 * 32 * 4]])
    menu = shot.get("menu", [])
    c.equal("its menu, drawn by the host", [label for label, _ in menu], MENU)
    pause = next((sub for label, sub in menu if label == "Pause notifications"), [])
    c.equal("with the pause submenu", [label for label, _ in pause], PAUSE_MENU)
    return True


def check_clicks(d, c, record):
    activated = ask_and_wait(record, "activate", "Activate", "int32:0", "int32:0")
    c.equal("Activate is answered", activated.get("error", "no answer"), None)
    c.true("a click on the icon shows the quick panel", attempt("the panel", lambda: window_visible(d, "quick-panel")))
    activated = ask_and_wait(record, "activate", "Activate", "int32:0", "int32:0")
    c.equal("Activate again is answered", activated.get("error", "no answer"), None)
    c.true("a second click hides it", attempt("the panel to hide", lambda: not window_visible(d, "quick-panel")))
    secondary = ask_and_wait(record, "secondary-activate", "SecondaryActivate", "int32:0", "int32:0")
    c.equal("SecondaryActivate (a middle click) is answered", secondary.get("error", "no answer"), None)


def check_state_and_menu(d, c, record):
    state = {"unread": 3, "updates": 0, "online": True, "paused": False}
    c.equal("a tray state from the page", d.call(INVOKE, "platform_set_tray_state", {"appState": state}),
            {"ok": None})

    def refreshed():
        shot = snapshot(record)
        tip = shot.get("properties", {}).get("ToolTip", [])
        labels = [label for label, _ in shot.get("menu", [])]
        return (tip[2:3], labels[2:3]) == (["orvane \u2014 3 unread notifications"], ["Notifications (3)"]) and shot

    c.true("reaches the host's tooltip and menu", attempt("the refresh", refreshed),
           json.dumps(snapshot(record), ensure_ascii=False)[:600])

    clicked = {}
    check_menu_settings(d, c, lambda: clicked.update(ask_and_wait(record, "menu-click", "MenuClick", "string:Settings")))
    c.equal("the host clicked it through the menu's protocol", clicked.get("error", "no answer"), None)


def check_host_restart(c, record):
    before = len(recorded(record, "registered"))
    ask_host("Restart")
    c.true("a host that restarts gets the item again",
           attempt("the item to register again", lambda: len(recorded(record, "registered")) > before, 20),
           json.dumps(notices(record)[-3:]))


def check_stop(d, c, launcher):
    c.equal("stop from the page", d.call(INVOKE, "platform_launcher_stop", {"reason": "user"}), {"ok": None})
    d.quit()
    try:
        code = launcher.wait(timeout=15)
    except subprocess.TimeoutExpired:
        code = "still running after 15 s"
    c.equal("the launcher exits with 0", code, 0)


def run(orvane, outdir, sandbox):
    c = Checks()
    log_path = os.path.join(outdir, "status_notifier_e2e.log")
    log_file = open(log_path, "wb")
    record = os.path.join(sandbox.root, "host.jsonl")
    host = launcher = driver_proc = d = None
    try:
        # The host runs before the launcher starts, as a desktop's does.
        host = start_service(HOST, record, log_file, "status notifier host")
        launcher, driver_proc, d = start_english_launcher(orvane, sandbox, log_file)
        c.equal("listen to the core's events", d.call(LISTEN, EVENTS), True)
        if check_item(c, record):
            check_clicks(d, c, record)
            check_state_and_menu(d, c, record)
            check_host_restart(c, record)
        check_stop(d, c, launcher)
        c.true("tray click logged", "tray.click" in sandbox.log_text(), "no tray.click line")
    except Exception:
        print(f"the test broke off; program and driver output: {log_path}")
        raise
    finally:
        end_run(d, launcher, procs=(driver_proc, host), log_file=log_file)
    check_sanitizer_output(c, log_path, "the launcher")
    return c.summary(log_path)


if __name__ == "__main__":
    sys.exit(tray_test_main(__file__, run, "orvane-sni-", ("dbus-send",)))
