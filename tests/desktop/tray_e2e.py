#!/usr/bin/env python3
"""End-to-end test of the tray, the global hotkey, the notification pause and the desktop
notifications of the real launcher.

    xvfb-run -a python3 tray_e2e.py <orvane> <output folder>

Inside a private session bus it starts an XEmbed tray host (trayer), a notification service
that records what it is asked to show (tests/support/notification_recorder.py) and the
`orvane` program (a build with automation) in a throw-away home; WebKitWebDriver attaches to the
main window's page. It then works the tray as a person would, with xdotool: clicks on the icon
(the quick panel), the icon's menu (settings, resume), the hotkey; sets a pause and shows a
notification from the page, clicks the notification through the service, and finally stops the
launcher from the tray menu while an application is connected. The program's output goes to
tray_e2e.log in the output folder. Exit status 77: a tool it needs is missing.
"""

import json
import os
import shutil
import subprocess
import sys
import time
import urllib.parse

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
sys.path.insert(0, os.path.join(here, "..", "..", "tools"))
from orvane_link_client import LinkClient  # noqa: E402
from orvane_sandbox import (Sandbox, descendants, end_run, launch_attached, link_event,  # noqa: E402
                            run_isolated, session_sandbox, wait_gone)
from orvane_webdriver import (INVOKE, LISTEN, Checks, answer, check_sanitizer_output, driver_missing,  # noqa: E402
                              wait_for)
from orvane_webdriver import page_events as events  # noqa: E402

RECORDER = os.path.join(here, "..", "support", "notification_recorder.py")
SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, with python3-dbus and python3-gi
APP_ID = "orvane-demo-notes"

EVENTS = [
    "platform://tray-action",
    "platform://hotkey-triggered",
    "platform://notification-clicked",
    "platform://shutdown",
]

# Entries of the tray menu from the top (the pause submenu is the sixth).
MENU_PAUSE = 6
MENU_SETTINGS = 7


def xdotool(*args):
    return subprocess.run(["xdotool", *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=20)


def tray_icon_centre():
    """The middle of trayer's panel, where its only icon sits."""
    found = xdotool("search", "--name", "^panel$").stdout.split()
    if not found:
        return None
    size = geometry(found[0])
    if size.get("WIDTH", 0) < 8:
        return None  # no icon docked yet
    return size["X"] + size["WIDTH"] // 2, size["Y"] + size["HEIGHT"] // 2


def click_icon(button=1):
    x, y = tray_icon_centre()
    # The pointer reaches the icon before the click (--sync waits for the move; asked to move
    # where the pointer already is, it would wait for a move that never comes).
    pointer = dict(line.split("=", 1) for line in xdotool("getmouselocation", "--shell").stdout.split())
    if (int(pointer.get("X", -1)), int(pointer.get("Y", -1))) != (x, y):
        xdotool("mousemove", "--sync", x, y)
    xdotool("click", button)


def top_windows():
    """The top-level windows on screen."""
    return set(xdotool("search", "--onlyvisible", "--maxdepth", "1", "--class", "").stdout.split())


def open_menu():
    """Opens the icon's menu; returns its window once it is on screen (a menu has the keyboard
    once it shows: its grab comes first)."""
    before = top_windows()
    click_icon(3)
    return wait_for("the tray menu", lambda: top_windows() - before, 30)


def pick_entry(position, *then):
    """Opens the menu and picks the entry `position` from the top, with `then` keys after it;
    returns once the menu is gone."""
    menu = open_menu()
    xdotool("key", "--delay", "80", *(["Down"] * position), *then)
    wait_for("the tray menu to close", lambda: not (top_windows() & menu), 30)


def geometry(window):
    values = {}
    for line in xdotool("getwindowgeometry", "--shell", window).stdout.splitlines():
        key, _, value = line.partition("=")
        values[key] = int(value) if value.lstrip("-").isdigit() else value
    return values


def tray_title():
    """The tray icon's title, which the launcher keeps equal to its tooltip: the name of our
    window that lies inside trayer's panel."""
    panels = xdotool("search", "--name", "^panel$").stdout.split()
    if not panels:
        return None
    panel = geometry(panels[0])
    for window in xdotool("search", "--name", "^orvane").stdout.split():
        size = geometry(window)
        inside = (panel["X"] <= size.get("X", -1) < panel["X"] + panel["WIDTH"]
                  and panel["Y"] <= size.get("Y", -1) < panel["Y"] + panel["HEIGHT"])
        if inside:
            return xdotool("getwindowname", window).stdout[:-1]
    return None


def window_visible(d, name):
    state = answer(d.call(INVOKE, "platform_get_window_state", {"name": name}))
    return isinstance(state, dict) and state.get("visible") is True


def routed(d, route):
    """The page went to `route`; without a signed-in account the interface passes it on to its
    sign-in page, which names the route it came for."""
    return d.script("return location.hash;") in ("#" + route, "#/signin?next=" + urllib.parse.quote(route, safe=""))


def attempt(what, probe, timeout=30):
    try:
        return wait_for(what, probe, timeout)
    except AssertionError:
        return None


def start_trayer(log_file):
    proc = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                             "--heighttype", "pixel", "--height", "32", "--SetDockType", "true",
                             "--transparent", "false"], stdout=log_file, stderr=subprocess.STDOUT)
    wait_for("the tray host", lambda: xdotool("search", "--name", "^panel$").stdout.strip(), 60)
    return proc


def start_service(script, record, log_file, what):
    """Starts one of the test's desktop services (a Python script of tests/support run by
    Debian's python3) recording into `record`, once it says it is ready."""
    proc = subprocess.Popen([SYSTEM_PYTHON, script, record], stdout=subprocess.PIPE, stderr=log_file, text=True)
    if proc.stdout.readline().strip() != "ready":
        raise RuntimeError(f"the {what} did not start")
    return proc


def start_english_launcher(orvane, sandbox, log_file):
    """The launcher with English texts (so the tray reads as these tests expect), WebKitWebDriver
    attached to its page: (launcher, driver process, driver)."""
    os.makedirs(sandbox.local, exist_ok=True)
    with open(os.path.join(sandbox.local, "settings.json"), "w") as f:
        json.dump({"general.language": "en"}, f)
    return launch_attached(orvane, sandbox.env, log_file)


def notices(record):
    if not os.path.exists(record):
        return []
    with open(record) as f:
        return [json.loads(line) for line in f if line.strip()]


def check_panel(d, c):
    c.true("tray icon docked in the tray host", attempt("the icon", tray_icon_centre) is not None)
    # As desktop trays do, the click acts when the button comes up, not when it goes down.
    x, y = tray_icon_centre()
    xdotool("mousemove", x, y)
    xdotool("mousedown", 1)
    c.true("pressing the button alone does not show the panel",
           attempt("the panel not to show", lambda: window_visible(d, "quick-panel"), timeout=1.5) is None)
    xdotool("mouseup", 1)
    c.true("a click on the icon shows the quick panel when the button comes up",
           attempt("the panel", lambda: window_visible(d, "quick-panel")))
    c.true("the quick panel takes the keyboard", attempt("the panel's focus", lambda: answer(
        d.call(INVOKE, "platform_get_window_state", {"name": "quick-panel"})).get("focused") is True))
    # Two presses inside the desktop's double-click time make a double-click, which is not
    # the click this checks; the wait is that time itself, not a guess at the program's speed.
    time.sleep(0.5)
    click_icon()
    c.true("a second click hides it", attempt("the panel to hide", lambda: not window_visible(d, "quick-panel")))


def check_menu_settings(d, c, pick=lambda: pick_entry(MENU_SETTINGS, "Return")):
    """The menu's Settings entry, picked by `pick` (by default with the mouse and keyboard)."""
    before = len(events(d, "platform://tray-action"))
    pick()
    c.true("menu Settings opens the main window at /settings",
           attempt("the route", lambda: routed(d, "/settings") and window_visible(d, "main")),
           d.script("return location.hash;"))
    c.equal("tray-action open-settings", attempt("the action", lambda: events(d, "platform://tray-action")[before:]),
            [{"action": "open-settings"}])


def check_hotkey(d, c):
    d.script("location.hash = '#/';")
    xdotool("key", "ctrl+alt+space")
    c.true("the hotkey opens /palette", attempt("the palette", lambda: routed(d, "/palette")),
           d.script("return location.hash;"))
    c.equal("hotkey-triggered event", attempt("the event", lambda: events(d, "platform://hotkey-triggered")),
            [{"combo": "Ctrl+Alt+Space"}])


def check_pause(d, c):
    c.equal("no pause at first", d.call(INVOKE, "platform_get_notification_pause", {}), {"ok": None})
    until = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 7200))
    c.equal("set a pause from the page", d.call(INVOKE, "platform_set_notification_pause", {"until": until}),
            {"ok": None})
    c.equal("read it back", d.call(INVOKE, "platform_get_notification_pause", {}), {"ok": until})
    title = attempt("the tooltip", lambda: (tray_title() or "").endswith("Notifications paused") and tray_title())
    c.equal("tooltip names the pause", title, "orvane\nNotifications paused")
    refused = d.call(INVOKE, "platform_set_notification_pause", {"until": "tomorrow"})
    c.equal("a text that is no time is refused", refused, {"err": "E-SYS-002: until must be an ISO 8601 time"})

    # The pause submenu now starts with the resume entry: picking its first entry resumes.
    before = len(events(d, "platform://tray-action"))
    pick_entry(MENU_PAUSE, "Right", "Return")
    c.equal("the menu's first pause entry is now resume",
            attempt("the action", lambda: events(d, "platform://tray-action")[before:]), [{"action": "pause-clear"}])
    c.equal("pause cleared", d.call(INVOKE, "platform_get_notification_pause", {}), {"ok": None})
    c.equal("tooltip without the pause", attempt("the tooltip", lambda: tray_title() == "orvane" and tray_title()),
            "orvane")


def check_notification(d, c, record):
    notice = {"id": "n-1", "kind": "urgent", "title": "Tom & Jerry <b>now</b>", "body": "x < y & \"z\"",
              "target": "/settings"}
    c.equal("show a notification", d.call(INVOKE, "platform_show_os_notification", {"notification": notice}),
            {"ok": True})
    shown = attempt("the service to record it", lambda: notices(record))
    first = (shown or [{}])[0]
    c.equal("recorded with escaped text under the identifier",
            (first.get("app_name"), first.get("summary"), first.get("body"), first.get("actions")),
            ("app.orvane.launcher", "Tom &amp; Jerry &lt;b&gt;now&lt;/b&gt;", "x &lt; y &amp; &quot;z&quot;",
             ["default", "Open"]))
    c.equal("silent", first.get("hints", {}).get("suppress-sound"), True)
    d.script("location.hash = '#/';")
    subprocess.run(["dbus-send", "--session", "--type=method_call", "--dest=org.freedesktop.Notifications",
                    "/org/freedesktop/Notifications", "org.freedesktop.Notifications.Click",
                    f"uint32:{first.get('id', 0)}"], timeout=10)
    c.true("the click opens the target route", attempt("the route", lambda: routed(d, "/settings")),
           d.script("return location.hash;"))
    c.equal("notification-clicked event", attempt("the event", lambda: events(d, "platform://notification-clicked")),
            [{"id": "n-1", "target": "/settings"}])
    held = {"id": "n-2", "kind": "update", "title": "t", "body": "b"}
    c.equal("an update while the main window is in view is held back",
            d.call(INVOKE, "platform_show_os_notification", {"notification": held}), {"ok": False})


def check_stop(d, c, launcher, link):
    children = descendants(launcher.pid)
    open_menu()
    xdotool("key", "Up", "Return")  # the last entry: stop
    dialog = attempt("the stop confirmation", lambda: xdotool("search", "--name", "Stop orvane").stdout.split())
    c.true("a confirmation names the connected application", dialog is not None)
    c.equal("tray-action quit-temporarily", attempt("the action", lambda: [
        p for p in events(d, "platform://tray-action") if p.get("action") == "quit-temporarily"]),
        [{"action": "quit-temporarily"}])
    if dialog:
        xdotool("windowfocus", "--sync", dialog[0])
        xdotool("key", "--delay", "100", "Tab", "space")  # from Cancel to the confirm button
    c.equal("the connected application is told", link_event(link, "launcher.shutdown", 30),
            {"event": "launcher.shutdown", "payload": {"reason": "pause"}})
    d.quit()
    try:
        code = launcher.wait(timeout=60)
    except subprocess.TimeoutExpired:
        code = "still running after 60 s"
    c.equal("the launcher exits with 0", code, 0)
    c.equal("web processes ended with it", wait_gone(children, 30), [])


def run(orvane, outdir, sandbox):
    c = Checks()
    log_path = os.path.join(outdir, "tray_e2e.log")
    log_file = open(log_path, "wb")
    record = os.path.join(sandbox.root, "notices.jsonl")
    trayer = recorder = launcher = driver_proc = d = link = None
    try:
        trayer = start_trayer(log_file)
        recorder = start_service(RECORDER, record, log_file, "notification recorder")
        launcher, driver_proc, d = start_english_launcher(orvane, sandbox, log_file)
        c.equal("listen to the core's events", d.call(LISTEN, EVENTS), True)
        link = LinkClient(sandbox.socket)
        hello = link.request("hello", app=APP_ID, payload={"protocol": 1})
        c.true("an application is connected", hello.get("ok") is True, json.dumps(hello))

        check_panel(d, c)
        check_menu_settings(d, c)
        check_hotkey(d, c)
        check_pause(d, c)
        check_notification(d, c, record)
        check_stop(d, c, launcher, link)
        c.true("tray click logged", "tray.click" in sandbox.log_text(), "no tray.click line")
    except Exception:
        print(f"the test broke off; program and driver output: {log_path}")
        raise
    finally:
        end_run(d, launcher, procs=(driver_proc, recorder, trayer), log_file=log_file, links=(link,))
    check_sanitizer_output(c, log_path, "the launcher")
    return c.summary(log_path)


def tools_missing(tools):
    for tool in tools:
        if shutil.which(tool) is None:
            return f"{tool} is not installed (packages trayer, xdotool, dbus)"
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "import dbus, gi"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL) if os.path.exists(SYSTEM_PYTHON) else None
    if probe is None or probe.returncode != 0:
        return "Debian's python3 with python3-dbus and python3-gi is needed for the test's desktop services"
    return driver_missing()


def tray_test_main(script, run, prefix, tools):
    """The entry of a tray test called as `<script> <orvane> <output folder>`: inside its
    session, `run(orvane, outdir, sandbox)`; outside, the same script again under a private
    session bus in a fresh sandbox. Exit status 77 when one of `tools` is missing."""
    if len(sys.argv) != 3:
        print(f"usage: {os.path.basename(script)} <orvane> <output folder>", file=sys.stderr)
        return 2
    orvane, outdir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    sandbox = session_sandbox()
    if sandbox:
        return run(orvane, outdir, sandbox)
    missing = tools_missing(tools)
    if missing:
        print(f"SKIP: {missing}")
        return 77
    return run_isolated(Sandbox(prefix=prefix), [sys.executable, os.path.abspath(script), orvane, outdir])


if __name__ == "__main__":
    sys.exit(tray_test_main(__file__, run, "orvane-tray-", ("trayer", "xdotool", "dbus-send")))
