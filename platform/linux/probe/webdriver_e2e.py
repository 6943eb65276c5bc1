#!/usr/bin/env python3
"""End-to-end test of the desktop shell: drives the shell probe through WebKitWebDriver.

Run under a display and a session bus, for example:
    xvfb-run -a dbus-run-session -- python3 webdriver_e2e.py <shell_probe> <output folder>

It checks that the embedded interface is served and drawn, that the page's bridge invokes
commands and receives their answers (also answers given from other threads), that events
reach listeners, that a message without the page's key is refused, that navigation away from
the interface is refused, and saves a screenshot of the window as shell_probe.png.
"""

import base64
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
from orvane_webdriver import (INVOKE, Checks, WebDriverError, check_sanitizer_output, driver_missing,  # noqa: E402
                              free_port, interface_drew, page_ready, start_driver, stop_process, wait_for)


def run(probe, outdir):
    # The driver's output holds the probe's too (its console lines, a crash report).
    log_path = os.path.join(outdir, "webdriver.log")
    log_file = open(log_path, "wb")
    driver_proc, d = start_driver(free_port(), log_file)
    c = Checks()
    try:
        d.start(probe, [])
        wait_for("the interface page with its bridge", lambda: page_ready(d))

        # The page came from our scheme and drew itself.
        c.equal("page address", str(d.cmd("GET", "/url")).split("#")[0], "orvane-ui://app/index.html")
        c.true("interface drew into #root", interface_drew(d), "the root element stayed empty")
        missing = d.call("const done = arguments[0];"
                         "fetch('orvane-ui://app/assets/no-such-file.js').then(r => done(r.status), e => done(String(e)));")
        c.equal("unknown file answers 404", missing, 404)

        # The bridge object: frozen, fixed in place, and the key is nowhere to be seen.
        shape = d.script("""
            const b = window.__orvane;
            const before = b;
            try { window.__orvane = null; } catch (e) {}
            try { b.invoke = null; } catch (e) {}
            const desc = Object.getOwnPropertyDescriptor(window, '__orvane');
            return { same: window.__orvane === before, frozen: Object.isFrozen(b),
                     writable: desc.writable, configurable: desc.configurable,
                     keys: Object.getOwnPropertyNames(b).sort(), version: b.version };""")
        c.equal("bridge shape", shape, {"same": True, "frozen": True, "writable": False, "configurable": False,
                                        "keys": ["deliver", "invoke", "listen", "serviceBase", "version"],
                                        "version": 1})

        # Invocations and their answers.
        c.equal("settings_get answers {}", d.call(INVOKE, "platform_settings_get", {}), {"ok": {}})
        args = {"text": "Xin chào \u2028 \"quoted\" </script>", "n": 3, "nested": {"list": [1, None, True]}}
        c.equal("echo from another thread", d.call(INVOKE, "platform_probe_echo", args),
                {"ok": {"window": "main", "args": args}})
        c.equal("absent args arrive as {}",
                d.call("const done = arguments[0]; window.__orvane.invoke('platform_probe_echo')"
                       ".then(v => done(v), e => done('err ' + e));"),
                {"window": "main", "args": {}})
        c.equal("unknown command", d.call(INVOKE, "platform_nope", {}),
                {"err": "Command platform_nope not found"})
        c.equal("shell command outside the table", d.call(INVOKE, "plugin:window|show", {}),
                {"err": "Command plugin:window|show not allowed by ACL"})
        c.equal("arguments that are not an object", d.call(INVOKE, "platform_probe_echo", [1, 2]),
                {"err": "invalid args for command `platform_probe_echo`: the arguments must be a JSON object"})
        c.equal("dropped answer rejects", d.call(INVOKE, "platform_probe_drop", {}),
                {"err": "E-SYS-003: the command ended without an answer"})
        c.equal("answer that is not JSON", d.call(INVOKE, "platform_probe_bad_answer", {}),
                {"err": "E-SYS-003: the command's answer is not valid JSON"})
        c.equal("only the first answer counts", d.call(INVOKE, "platform_probe_twice", {}), {"ok": 1})
        many = d.call("""
            const done = arguments[0];
            Promise.all(Array.from({ length: 20 }, (_, i) =>
              window.__orvane.invoke('platform_probe_echo', { i }).then(v => v.args.i)))
              .then(done, e => done(String(e)));""")
        c.equal("twenty invocations at once", many, list(range(20)))

        # Window queries made from another thread wait for the main loop.
        state = d.call(INVOKE, "platform_probe_state", {})
        main = state.get("ok", {}).get("main", {})
        c.true("window state from another thread",
               main.get("exists") is True and main.get("visible") is True
               and main.get("innerSize", [0, 0])[0] >= 960 and main.get("scale") == 1
               and str(main.get("url", "")).split("#")[0] == "orvane-ui://app/index.html", json.dumps(state))
        c.equal("missing window", state.get("ok", {}).get("missing"),
                {"exists": False, "urlError": "E-SYS-003: window no-such-window missing"})
        c.equal("showing a missing window", state.get("ok", {}).get("showMissing"),
                "E-SYS-003: window no-such-window missing")
        c.equal("creating a window twice", state.get("ok", {}).get("createTwice"),
                "E-SYS-003: window main already exists")
        c.equal("address nobody opens", state.get("ok", {}).get("openUnknown"), "E-SYS-003")

        # Window operations from another thread, and the events they cause.
        d.call(INVOKE, "platform_probe_events", {})
        ops = d.call(INVOKE, "platform_probe_window_ops", {})
        c.equal("window operations", ops.get("ok"), {
            "hide": True, "visibleAfterHide": False, "show": True, "visibleAfterShow": True,
            "unminimize": True, "focus": True, "move": True})
        moved = wait_for("the move to reach the window", lambda: "moved" in (
            d.call(INVOKE, "platform_probe_events", {}).get("ok") or []), 5)
        c.true("window reports its move", moved)
        c.equal("picker refused on the main thread", d.call(INVOKE, "platform_probe_pick_on_main", {}),
                {"ok": "E-SYS-003: the folder picker cannot wait on the main thread"})

        # Events reach every listener of the event, with their own copy of the payload.
        events = d.call("""
            const done = arguments[0];
            const seen = [];
            const b = window.__orvane;
            Promise.all([
              b.listen('platform://probe', (p) => { seen.push(['a', p]); p.mutated = true; }),
              b.listen('platform://probe', (p) => seen.push(['b', p])),
              b.listen('platform://other', (p) => seen.push(['other', p])),
            ]).then(([stopA]) =>
              b.invoke('platform_probe_emit', { event: 'platform://probe', payload: { n: 1, s: 'é' } })
                .then(() => new Promise((r) => setTimeout(r, 300)))
                .then(() => { stopA(); stopA(); })
                .then(() => b.invoke('platform_probe_emit', { event: 'platform://probe', payload: 2 }))
                .then(() => new Promise((r) => setTimeout(r, 300)))
                .then(() => done(seen)))
              .catch((e) => done('error ' + e));""")
        c.equal("events delivered", events,
                [["a", {"n": 1, "s": "é", "mutated": True}], ["b", {"n": 1, "s": "é"}], ["b", 2]])

        # Nothing the page adds to the globals reaches the key.
        leaked = d.call("""
            const done = arguments[0];
            const seen = [];
            const sawKey = (v) => v !== null && typeof v === 'object' && Object.keys(v).includes('key');
            Object.defineProperty(Object.prototype, 'toJSON', { configurable: true,
              value: function () { seen.push(sawKey(this)); return this; } });
            const realStringify = JSON.stringify;
            JSON.stringify = function (v) { seen.push(sawKey(v)); return realStringify.apply(JSON, arguments); };
            const restore = () => { delete Object.prototype.toJSON; JSON.stringify = realStringify; };
            window.__orvane.invoke('platform_probe_echo', { a: 1 }).then(
              (v) => { restore(); done({ echoed: v.args.a, sawKey: seen.includes(true) }); },
              (e) => { restore(); done('error ' + e); });""")
        c.equal("key kept from page code", leaked, {"echoed": 1, "sawKey": False})

        # Frames get no bridge, even when they show an interface page.
        framed = d.call("""
            const done = arguments[0];
            const f = document.createElement('iframe');
            f.onload = () => done({ inner: typeof f.contentWindow.__orvane, outer: typeof window.__orvane });
            f.src = 'orvane-ui://app/index.html';
            document.body.appendChild(f);""")
        c.equal("no bridge in frames", framed, {"inner": "undefined", "outer": "object"})
        d.script("document.querySelectorAll('iframe').forEach((f) => f.remove());")

        # Tray icon and global hotkey, driven from another thread.
        tray = d.call(INVOKE, "platform_probe_tray", {}).get("ok", {})
        c.equal("tray icon", tray, {
            "create": "ok", "createTwice": "E-SYS-003: tray orvane-tray already exists", "icon": "ok",
            "badIcon": "E-SYS-002: tray icon: 3 bytes do not make a 4x4 RGBA image", "tooltip": "ok",
            "menu": "ok", "hide": "ok", "missing": "E-SYS-003: tray no-such-tray missing"})
        hotkeys = d.call(INVOKE, "platform_probe_hotkey",
                         {"combos": ["Ctrl+Alt+Space", " ctrl + alt + space ", "Ctrl+Alt", "<Control><Shift>F7"]})
        c.equal("global hotkey", hotkeys.get("ok"), [
            {"combo": "Ctrl+Alt+Space", "registered": True, "conflict": False},
            {"combo": " ctrl + alt + space ", "registered": True, "conflict": False},
            {"combo": "Ctrl+Alt", "registered": False, "conflict": False},
            {"combo": "<Control><Shift>F7", "registered": True, "conflict": False}])

        # Messages that do not come from this page's bridge are refused.
        forged = d.call("""
            const done = arguments[0];
            const port = window.webkit.messageHandlers.orvane;
            const tries = [
              JSON.stringify({ command: 'platform_settings_get', args: {} }),
              JSON.stringify({ key: '0'.repeat(64), command: 'platform_settings_get', args: {} }),
              JSON.stringify({ key: '', command: 'platform_settings_get', args: {} }),
              'not json',
              { key: 'x', command: 'platform_settings_get' },
            ];
            Promise.all(tries.map((m) => port.postMessage(m).then(
              (v) => 'answered ' + JSON.stringify(v), (e) => 'refused: ' + (e && e.message || e))))
              .then(done);""")
        c.true("forged messages refused", all(r.startswith("refused") for r in forged), json.dumps(forged))

        # Navigation away from the interface is refused; in-page routes are fine.
        c.equal("hash route from the core", d.call(INVOKE, "platform_probe_hash", {"route": "/settings"}), {"ok": None})
        # The interface's sign-in guard may move on from "/settings" to "/signin?next=%2Fsettings".
        wait_for("hash route", lambda: d.script("return location.hash.includes('settings');"), 5)
        d.script("window.location.href = 'https://example.invalid/';")
        time.sleep(1)
        # The interface's own router may move between its routes; the page must stay ours.
        c.equal("navigation to https refused", d.script("return location.origin + location.pathname;"),
                "orvane-ui://app/index.html")
        # The refused load never finishes; the driver gives up after its page-load timeout.
        d.cmd("POST", "/timeouts", {"pageLoad": 2000})
        try:
            d.cmd("POST", "/url", {"url": "https://example.invalid/"})
        except WebDriverError:
            pass
        c.equal("driver navigation refused", d.script("return location.protocol;"), "orvane-ui:")
        c.equal("new windows refused", d.script("return window.open('orvane-ui://app/index.html') === null;"), True)

        # An event the interface page shows, so that the screenshot has it. Taken before the reload:
        # WebKit's automation takes no screenshot of a reloaded page drawn without GL.
        d.call(INVOKE, "platform_probe_emit",
               {"event": "platform://network-changed", "payload": {"online": True, "metered": False}})
        time.sleep(0.3)
        shot = d.cmd("GET", "/screenshot")
        png = base64.b64decode(shot)
        path = os.path.join(outdir, "shell_probe.png")
        with open(path, "wb") as f:
            f.write(png)
        c.true("screenshot is a PNG", png[:8] == b"\x89PNG\r\n\x1a\n" and len(png) > 1000, f"{len(png)} bytes")
        print(f"screenshot: {path}")

        # A reload gets a fresh key and a working bridge.
        d.script("location.reload();")
        time.sleep(0.5)
        wait_for("the reloaded page", lambda: page_ready(d))
        c.equal("bridge after reload", d.call(INVOKE, "platform_settings_get", {}), {"ok": {}})
    except Exception:
        print(f"the test broke off; driver and probe output: {log_path}")
        raise
    finally:
        d.quit()
        stop_process(driver_proc)
        log_file.close()
    check_sanitizer_output(c, log_path, "the probe")
    return c.summary(log_path)


def main():
    if len(sys.argv) != 3:
        print("usage: webdriver_e2e.py <shell_probe> <output folder>", file=sys.stderr)
        return 2
    missing = driver_missing()
    if missing:
        print(f"SKIP: {missing}")
        return 77
    return run(os.path.abspath(sys.argv[1]), sys.argv[2])


if __name__ == "__main__":
    sys.exit(main())
