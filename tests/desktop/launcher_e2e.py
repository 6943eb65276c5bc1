#!/usr/bin/env python3
"""End-to-end test of the real launcher, driven through WebKitWebDriver.

    xvfb-run -a python3 launcher_e2e.py <orvane> <orvane-demoapp> <output folder>

It starts the stand-in web service and the `orvane` program (a build with automation) in a
throw-away home with its own data folders, socket and session bus, attaches WebKitWebDriver to
the program's main window, and from the page, through the bridge, reads and changes settings
and stored values, reads the network state, free disk space and the device and system
information and an archive of its logs, sees an application listed at once that an installer
puts into the machine-wide data folder it makes after the start, installs an application of
the stand-in service through a job, starts it, asks it to close and removes it again, shows the
settings route, takes a deep link from a second launch, and finally stops the launcher from
the page. It also checks that the other pages' scripts load after the first page is drawn. Along the way it waits for the events the core emits and checks the socket the
suite's applications use. A screenshot of the window is saved as launcher_e2e.png in the output
folder; the program's and the driver's output go to launcher_e2e.log there. Exit status 77: a
tool it needs is missing.
"""

import base64
import json
import os
import signal
import socket
import subprocess
import sys
import time
import zipfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
sys.path.insert(0, os.path.join(here, "..", "..", "tools"))
from orvane_link_client import LinkClient  # noqa: E402
from orvane_sandbox import (Devservice, alive, descendants, desktop_test_main, end_run, link_event,  # noqa: E402
                            start_launcher, wait_gone)
from orvane_webdriver import (INVOKE, Checks, check_sanitizer_output, first_true, free_port, interface_drew,  # noqa: E402
                              page_ready, port_open, start_driver, wait_for)

APP_ID = "orvane-demo-notes"  # a bundle application of the stand-in service
# A link of no kind the interface acts on: it only logs that it refused it.
DEEP_LINK = "orvane://e2e-check?from=second-launch"

# Records every emission of these events in window.__e2eEvents as [name, payload], and every
# text a job's progress toast shows in window.__e2eJobToasts.
LISTEN = """
const [names, done] = arguments;
window.__e2eEvents = [];
window.__e2eJobToasts = [];
new MutationObserver(() => {
  for (const body of document.querySelectorAll('[data-code="T-03"] .toast-body')) {
    if (window.__e2eJobToasts[window.__e2eJobToasts.length - 1] !== body.textContent) window.__e2eJobToasts.push(body.textContent);
  }
}).observe(document.body, { subtree: true, childList: true, characterData: true });
Promise.all(names.map((n) => window.__orvane.listen(n, (p) => window.__e2eEvents.push([n, p]))))
  .then(() => done(true), (e) => done('listen failed: ' + e));
"""
# The keys of a command's answer (of its first element, for a list) in the order the page's script
# sees them (WebDriver's copy of a returned object does not keep that order).
ANSWER_KEYS = """
const [command, args, done] = arguments;
window.__orvane.invoke(command, args).then((value) => {
  const v = Array.isArray(value) ? value[0] : value;
  done(v !== null && typeof v === 'object' ? Object.keys(v) : 'not an object: ' + JSON.stringify(value));
}, (reason) => done('rejected: ' + reason));
"""
DEVICE_KEYS = ["deviceId", "deviceName", "os", "osVersion", "arch", "launcherVersion"]
SYSTEM_KEYS = ["os", "osVersion", "arch", "cpu", "ramBytes", "gpu", "launcherVersion", "appVersions"]
ROW_KEYS = ["id", "name", "version", "channel", "installPath", "exePath", "installedSizeBytes", "installedAt",
            "running", "requiresClose"]
WINDOW_KEYS = ["window", "visible", "focused", "width", "height"]
SNAPSHOT_KEYS = ["jobId", "targetId", "kind", "state", "version", "bytesDone", "bytesTotal", "speedBps", "pauseCause",
                 "errorCode", "startedAt", "updatedAt"]

EVENTS = [
    "platform://installed-apps-changed",
    "platform://job-progress",
    "platform://window-state",
    "platform://deep-link",
    "platform://single-instance-args",
    "platform://shutdown",
]


def events(d, name):
    return [p for n, p in d.script("return window.__e2eEvents;") if n == name]


def event_keys(d, name):
    """The keys of each payload of the event (of its first element, for a list) as the page's
    script received them."""
    return d.script("""return window.__e2eEvents.filter(([n]) => n === arguments[0]).map(([, p]) => {
        const v = Array.isArray(p) ? p[0] : p;
        return v !== null && typeof v === 'object' ? Object.keys(v) : null; });""", name)


def answer_keys(d, command, args):
    return d.call(ANSWER_KEYS, command, args)


def installed_list_event(d, what, test, latest_only=False, timeout=15):
    """Whether an "installed-apps-changed" payload (the latest one, with `latest_only`) passes
    `test` within `timeout` seconds."""
    def seen():
        payloads = events(d, "platform://installed-apps-changed")
        return any(test(p) for p in (payloads[-1:] if latest_only else payloads))
    try:
        wait_for(what, seen, timeout)
        return True
    except AssertionError:
        return False


def answer(result):
    """The value of an {ok: value} answer of INVOKE, else the whole answer (shown on failure)."""
    return result["ok"] if isinstance(result, dict) and "ok" in result else result


def read_records(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def end_started_apps(record):
    """Ends a demo application that is still running after a failure."""
    records = read_records(record)
    ended = {r["pid"] for r in records if r["event"] == "exit"}
    for r in records:
        if r["event"] == "start" and r["pid"] not in ended and alive(r["pid"]):
            os.kill(r["pid"], signal.SIGKILL)


def check_pages_preloaded(d, c):
    """After the first page is on screen the main window's other pages load while it idles,
    without being visited (the root element's data-preloaded lists them); the quick panel's page
    is not loaded ahead."""
    wanted = {"Settings", "Notifications", "Account", "Main"}
    got = set()

    def loaded():
        got.clear()
        got.update((d.script("return document.getElementById('root').dataset.preloaded || ''") or "").split())
        return wanted <= got

    try:
        wait_for("the other pages' scripts", loaded, timeout=60)
    except AssertionError:
        pass  # reported below, with what was loaded
    c.true("other pages load after the first paint", wanted <= got, f"loaded: {sorted(got)}")
    c.true("the quick panel's page is not loaded ahead", "TrayPanel" not in got, f"loaded: {sorted(got)}")


def check_settings_and_storage(d, c, sandbox):
    settings = answer(d.call(INVOKE, "platform_settings_get", {}))
    c.true("settings hold their defaults", isinstance(settings, dict) and settings.get("notify.news") is True
           and settings.get("update.channel") == "stable", json.dumps(settings))
    c.equal("set a setting", d.call(INVOKE, "platform_settings_set", {"key": "notify.news", "value": False}),
            {"ok": None})
    c.equal("read it back", answer(d.call(INVOKE, "platform_settings_get", {})).get("notify.news"), False)
    with open(os.path.join(sandbox.local, "settings.json")) as f:
        c.equal("settings file in the data folder", json.load(f).get("notify.news"), False)
    refused = d.call(INVOKE, "platform_settings_set", {"key": "general.autostart", "value": False})
    c.equal("always-on setting refused", refused,
            {"err": "E-SYS-002: setting general.autostart is always on and cannot be changed"})

    value = "Xin chào \u2028 \"quoted\" </script>"
    c.equal("store a value", d.call(INVOKE, "platform_storage_set", {"key": "e2e.value", "value": value}), {"ok": None})
    c.equal("read the value", d.call(INVOKE, "platform_storage_get", {"key": "e2e.value"}), {"ok": value})
    c.equal("remove the value", d.call(INVOKE, "platform_storage_remove", {"key": "e2e.value"}), {"ok": None})
    c.equal("removed value reads null", d.call(INVOKE, "platform_storage_get", {"key": "e2e.value"}), {"ok": None})
    bad = d.call(INVOKE, "platform_storage_get", {"key": "../settings"})
    c.true("storage key outside the store refused", str(bad.get("err", "")).startswith("E-SYS-002: invalid storage key"),
           json.dumps(bad))
    missing = d.call(INVOKE, "platform_storage_get", {})
    c.true("missing argument refused", str(missing.get("err", "")).startswith(
        "invalid args `key` for command `platform_storage_get`"), json.dumps(missing))


def check_read_commands(d, c, sandbox):
    network = answer(d.call(INVOKE, "platform_get_network_state", {}))
    c.true("network state", isinstance(network, dict) and isinstance(network.get("online"), bool)
           and isinstance(network.get("metered"), bool), json.dumps(network))
    disk = answer(d.call(INVOKE, "platform_get_disk_free", {"path": sandbox.root}))
    c.true("free disk space", isinstance(disk, dict) and disk.get("freeBytes", 0) > 0
           and disk.get("totalBytes", 0) >= disk.get("freeBytes", 0), json.dumps(disk))
    # System components: no registry here and build 0, so net48 applies and net481 does not.
    states = answer(d.call(INVOKE, "platform_prereq_check", {}))
    by_id = {e.get("id"): e for e in states} if isinstance(states, list) else {}
    c.true("system component states", isinstance(states, list) and len(states) == 37
           and states[0].get("id") == "vc14-x64" and by_id["net48"]["state"] == "missing"
           and by_id["net481"]["state"] == "notApplicable", json.dumps(states)[:400])
    c.equal("nothing asked, nothing installed", d.call(INVOKE, "platform_prereq_install", {"ids": []}),
            {"ok": {"cancelled": False, "failed": [], "installed": [], "rebootRequired": False}})
    c.equal("unknown component refused", d.call(INVOKE, "platform_prereq_install", {"ids": ["no-such"]}),
            {"err": "E-SYS-002: unknown component no-such"})
    c.equal("cancel with nothing running", d.call(INVOKE, "platform_prereq_cancel", {}), {"ok": None})

    # Records reach the page with their fields in declaration order; objects built free-form
    # keep their keys in byte order.
    for command, args, keys in [
            ("platform_prereq_check", {}, ["id", "name", "version", "size", "state", "optional"]),
            ("platform_prereq_install", {"ids": []}, ["installed", "failed", "rebootRequired", "cancelled"]),
            ("platform_register_hotkey", {"combo": "Ctrl+Alt+Space"}, ["registered", "conflict"]),
            ("platform_get_window_state", {"name": "main"}, WINDOW_KEYS),
            ("platform_get_network_state", {}, ["metered", "online"]),
            ("platform_get_disk_free", {"path": sandbox.root}, ["freeBytes", "path", "totalBytes"])]:
        c.equal(f"{command}: keys in the order the page reads them", answer_keys(d, command, args), keys)


def check_diagnostics(d, c, sandbox):
    """Device and system information for problem reports, read from the page."""
    device = answer(d.call(INVOKE, "platform_get_device_info", {}))
    with open(os.path.join(sandbox.local, "state", "device.json")) as f:
        stored = json.load(f).get("deviceId")
    c.equal("device info", (sorted(device), device.get("deviceId"), device.get("os"), device.get("arch"),
                            device.get("launcherVersion"), device.get("deviceName")),
            (["arch", "deviceId", "deviceName", "launcherVersion", "os", "osVersion"], stored, "linux",
             os.uname().machine, "0.1.9", socket.gethostname()))
    c.true("device os version names the kernel", os.uname().release in str(device.get("osVersion")),
           json.dumps(device))
    c.equal("device info fields in their order on the page", answer_keys(d, "platform_get_device_info", {}),
            DEVICE_KEYS)
    c.equal("system info fields in their order on the page", answer_keys(d, "platform_collect_sys_info", {}),
            SYSTEM_KEYS)
    system = answer(d.call(INVOKE, "platform_collect_sys_info", {"appId": None}))
    c.true("system info", isinstance(system, dict) and system.get("osVersion") == device.get("osVersion")
           and str(system.get("cpu", "")).endswith(" threads)") and system.get("ramBytes", 0) > 0
           and system.get("gpu") and system.get("appVersions") == {}, json.dumps(system))

    # The log archive: the launcher's own log and an application's log beside it, redacted.
    app_logs = os.path.join(sandbox.logs_dir, APP_ID)
    os.makedirs(app_logs, exist_ok=True)
    with open(os.path.join(app_logs, "notes.log"), "w") as f:
        f.write("sync as jane.doe@example.com\r\nAuthorization: Bearer e2eSecretToken123\r\n")
    archive = answer(d.call(INVOKE, "platform_collect_log", {"appId": APP_ID, "hours": 24}))
    path = archive.get("path", "") if isinstance(archive, dict) else ""
    c.true("log archive in the cache folder", os.path.dirname(path) == os.path.join(sandbox.local, "cache")
           and os.path.basename(path).startswith("report-log-") and archive.get("hours") == 24
           and os.path.exists(path) and archive.get("sizeBytes") == os.path.getsize(path), json.dumps(archive))
    try:
        with zipfile.ZipFile(path) as z:
            bad = z.testzip()
            entries = {i.filename: z.read(i).decode("utf-8") for i in z.infolist()}
    except (OSError, zipfile.BadZipFile) as e:
        bad, entries = repr(e), {}
    launcher_log = next((text for name, text in entries.items() if name.startswith("launcher-")), "")
    c.true("archive holds the launcher's log", bad is None and "first page drawn in" in launcher_log,
           f"{bad} {sorted(entries)}")
    c.equal("application log redacted in the archive", entries.get(f"{APP_ID}/notes.log"),
            "sync as [email]\nAuthorization: Bearer [token]\n")
    c.equal("log archive fields in their order on the page", answer_keys(d, "platform_collect_log", {"hours": 1}),
            ["path", "sizeBytes", "hours"])
    refused = d.call(INVOKE, "platform_collect_log", {"hours": -1})
    c.true("bad hours refused", str(refused.get("err", "")).startswith("invalid args `hours`"), json.dumps(refused))


def job_states(d, job_id):
    return [p.get("state") for p in events(d, "platform://job-progress") if p.get("jobId") == job_id]


def run_job(d, c, kind, name):
    """Starts a job of `kind` for the demo application; waits for it to end; True when it ended
    "installed"."""
    started = answer(d.call(INVOKE, "platform_start_job", {"targetId": APP_ID, "kind": kind}))
    job_id = started.get("jobId") if isinstance(started, dict) else None
    c.true(f"{name}: job started", job_id is not None and started.get("kind") == kind, json.dumps(started))
    if job_id is None:
        return False
    # Snapshots reach the page in their fields' order (WebDriver's copy of a value does not keep
    # its keys' order, so the page's script lists them); the job-progress event in byte order.
    listed = answer_keys(d, "platform_list_jobs", {})
    c.equal(f"{name}: the listed jobs' fields in their order on the page", listed,
            [k for k in SNAPSHOT_KEYS if k in listed])
    try:
        wait_for(f"the {kind} job to end", lambda: set(job_states(d, job_id)) & {"installed", "failed", "cancelled"}, 60)
    except AssertionError:
        pass
    states = job_states(d, job_id)
    last = [p for p in events(d, "platform://job-progress") if p.get("jobId") == job_id][-1:]
    c.true(f"{name}: job-progress events up to installed", states[:1] == ["queued"] and states[-1:] == ["installed"],
           f"states {states}, last {json.dumps(last)}")
    keys = event_keys(d, "platform://job-progress")
    c.true(f"{name}: job-progress payloads with their keys in byte order", keys and all(k == sorted(k) for k in keys),
           json.dumps(keys[-1:]))
    return states[-1:] == ["installed"]


def check_machine_folder_made_later(d, c, sandbox):
    """On a fresh computer the machine-wide data folder does not exist when the launcher
    starts; the first installer makes it, with its manifest inside. The application is listed
    at once, and gone again when its manifest is removed."""
    c.true("no machine-wide data folder at start", not os.path.exists(sandbox.programdata), sandbox.programdata)
    app_id = "e2e-machine-app"
    exe = os.path.join(sandbox.root, "machine-app", "machine-app")
    os.makedirs(os.path.dirname(exe))
    with open(exe, "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(exe, 0o755)
    staging = os.path.join(sandbox.root, "installer-staging")
    os.makedirs(staging)
    with open(os.path.join(staging, app_id + ".json"), "w") as f:
        json.dump({"id": app_id, "name": "Machine app", "version": "2.0.0", "exe": exe}, f)
    os.makedirs(sandbox.programdata, mode=0o755)
    os.rename(staging, os.path.join(sandbox.programdata, "apps"))

    def listed(rows):
        return any(r.get("id") == app_id and r.get("version") == "2.0.0" for r in rows)

    seen = installed_list_event(d, "the installed list to show it", listed)
    c.true("an app in a machine-wide folder made after the start is announced", seen,
           json.dumps(events(d, "platform://installed-apps-changed")))
    c.true("and listed", listed(answer(d.call(INVOKE, "platform_list_installed_apps", {})) or []))
    c.equal("its row's fields in their order on the page", answer_keys(d, "platform_list_installed_apps", {}),
            ROW_KEYS)
    c.equal("in the event too", event_keys(d, "platform://installed-apps-changed")[-1:], [ROW_KEYS])
    os.remove(os.path.join(sandbox.programdata, "apps", app_id + ".json"))
    gone = installed_list_event(d, "the installed list to drop it", lambda p: not listed(p), latest_only=True)
    c.true("its removal is announced", gone, json.dumps(events(d, "platform://installed-apps-changed")[-1:]))


def check_application(d, c, sandbox, record, link):
    """Installs the stand-in service's bundle application through a job, sees it listed,
    starts it, asks it to close, and removes it again."""
    c.equal("no applications at first", d.call(INVOKE, "platform_list_installed_apps", {}), {"ok": []})

    def listed(payload, **fields):
        return any(a.get("id") == APP_ID and all(a.get(k) == v for k, v in fields.items()) for a in payload)

    if not run_job(d, c, "install", "install from the stand-in service"):
        return
    # The demo's files are a few KB: the toast shows them as such, never "0 / 0 MB" or "?".
    toasts = first_true("the job's toast", lambda: d.script("return window.__e2eJobToasts;"))
    c.true("the job's toast showed what it knew", toasts and not any("?" in t or "0 / 0" in t for t in toasts),
           json.dumps(toasts, ensure_ascii=False))
    seen = installed_list_event(d, "the installed list to change", listed)
    c.true("installed-apps-changed after the install", seen, json.dumps(events(d, "platform://installed-apps-changed")))
    apps = answer(d.call(INVOKE, "platform_list_installed_apps", {}))
    app = next((a for a in apps if a.get("id") == APP_ID), {}) if isinstance(apps, list) else {}
    c.true("application listed with the newest version", app.get("version") == "1.1.0" and app.get("running") is False
           and str(app.get("exePath", "")).startswith(sandbox.root), json.dumps(apps))

    launched = d.call(INVOKE, "platform_launch_app", {"appId": APP_ID, "options": {"args": ["--e2e"]}})
    c.equal("launch the application", launched, {"ok": {"ok": True}})
    try:
        start = wait_for("the application to start", lambda: [r for r in read_records(record) if r["event"] == "start"], 30)[0]
    except AssertionError:
        start = {}
    c.equal("application started with its arguments", (start.get("exe"), start.get("args")),
            (app.get("exePath"), ["--from-launcher", "--e2e"]))
    try:
        running = wait_for("the launcher to see it run", lambda: any(
            listed(p, running=True) for p in events(d, "platform://installed-apps-changed")), 30)
    except AssertionError:
        running = False
    c.true("rescan after the launch reports it running", running,
           json.dumps(events(d, "platform://installed-apps-changed")))

    c.equal("ask the application to close", d.call(INVOKE, "platform_request_close_app", {"appId": APP_ID}), {"ok": None})
    # The link client said hello under the application's id, so it is asked too.
    c.equal("connected application asked to close", link_event(link, "app.close"),
            {"event": "app.close", "payload": {"reason": "update"}})
    try:
        ended = wait_for("the application to close", lambda: [r for r in read_records(record) if r["event"] == "exit"], 30)[0]
    except AssertionError:
        ended = {}
    c.equal("application closed its window on request", ended.get("reason"), "close")

    if run_job(d, c, "uninstall", "uninstall"):
        try:
            gone = wait_for("the installed list to drop it", lambda: any(
                not listed(p) for p in events(d, "platform://installed-apps-changed")[-1:]), 30)
        except AssertionError:
            gone = False
        c.true("installed-apps-changed after the uninstall", gone,
               json.dumps(events(d, "platform://installed-apps-changed")[-1:]))
        c.equal("application gone", d.call(INVOKE, "platform_list_installed_apps", {}), {"ok": []})
        c.true("its folder removed", not os.path.exists(os.path.dirname(str(app.get("exePath", "/")))),
               str(app.get("exePath")))
    c.equal("unknown application", d.call(INVOKE, "platform_launch_app", {"appId": "no-such-app"}),
            {"ok": {"ok": False, "errorCode": "E-MAIN-001"}})


def check_window_and_link(d, c, orvane, env):
    before = len(events(d, "platform://window-state"))
    c.equal("show the settings route", d.call(INVOKE, "platform_show_window", {"name": "main", "route": "/settings"}),
            {"ok": None})
    try:
        wait_for("the route", lambda: d.script("return location.hash.includes('settings');"))
        routed = True
    except AssertionError:
        routed = False
    c.true("main window at the settings route", routed, d.script("return location.hash;"))
    try:
        state = wait_for("window-state", lambda: events(d, "platform://window-state")[before:])[-1]
    except AssertionError:
        state = {}
    c.equal("window-state event", (state.get("window"), state.get("visible")), ("main", True))
    c.equal("window-state fields in their order on the page", event_keys(d, "platform://window-state")[-1:],
            [WINDOW_KEYS])
    c.equal("window state", answer(d.call(INVOKE, "platform_get_window_state", {"name": "main"})).get("visible"), True)

    # A second launch hands its deep link to this one and ends.
    second = subprocess.run([orvane, DEEP_LINK], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    c.equal("second launch hands over and ends", second.returncode, 0)
    c.true("second launch says the running launcher came to the front",
           b"orvane: the running launcher was brought to the front" in second.stdout, second.stdout)
    try:
        link = wait_for("deep-link", lambda: events(d, "platform://deep-link"))
    except AssertionError:
        link = []
    c.equal("deep-link event", link, [{"url": DEEP_LINK}])
    c.equal("single-instance-args event", events(d, "platform://single-instance-args"), [{"args": [DEEP_LINK]}])


def stop_from_page(d, c, launcher, link):
    """Stops the launcher as the interface would; checks it tells the page and the connected
    application, exits with 0 and takes its web processes with it."""
    children = descendants(launcher.pid)
    stopped = d.call("""
        const done = arguments[0];
        const seen = () => window.__e2eEvents.filter(([n]) => n === 'platform://shutdown').map(([, p]) => p);
        window.__orvane.invoke('platform_launcher_stop', { reason: 'user' }).then((value) => {
          const wait = () => (seen().length ? done({ answer: value, events: seen() }) : setTimeout(wait, 10));
          wait();
        }, (e) => done({ error: String(e) }));""")
    c.equal("stop answered and shutdown event", stopped, {"answer": None, "events": [{"reason": "pause"}]})
    c.equal("connected application told", link_event(link, "launcher.shutdown"),
            {"event": "launcher.shutdown", "payload": {"reason": "pause"}})
    d.quit()  # the program may already be gone
    try:
        code = launcher.wait(timeout=60)
    except subprocess.TimeoutExpired:
        code = "still running after 60 s"
    c.equal("launcher exited with 0", code, 0)
    left = wait_gone(children, 30)
    c.equal("web processes ended with it", left, [])


def run(orvane, demoapp, outdir, sandbox):
    c = Checks()
    log_path = os.path.join(outdir, "launcher_e2e.log")
    log_file = open(log_path, "wb")
    service = launcher = driver_proc = d = link = None
    record = os.path.join(sandbox.root, "demoapp.jsonl")
    try:
        service = Devservice(os.path.join(sandbox.root, "devservice"), os.path.dirname(demoapp), output=log_file)
        inspector = f"127.0.0.1:{free_port()}"
        # WebKitWebDriver attaches to the program through WebKit's inspector server, which a
        # build with automation turns on when WEBKIT_INSPECTOR_SERVER is set.
        env = dict(sandbox.env, **service.env(), ORVANE_DEMOAPP_RECORD=record)
        # As on a fresh computer: no installer has made the machine-wide data folder yet.
        os.rmdir(sandbox.programdata)
        launcher = start_launcher(orvane, dict(env, WEBKIT_INSPECTOR_SERVER=inspector), log_file)

        def listening():
            if launcher.poll() is not None:
                raise RuntimeError(f"the launcher ended with status {launcher.returncode}; see {log_path}")
            return port_open(inspector)

        wait_for("the launcher's automation server", listening)
        driver_proc, d = start_driver(free_port(), log_file, target=inspector)
        d.start()
        wait_for("the interface page with its bridge", lambda: page_ready(d))

        c.equal("page address", str(d.cmd("GET", "/url")).split("#")[0], "orvane-ui://app/index.html")
        c.true("interface drew into #root", interface_drew(d), "the root element stayed empty")
        try:
            drawn = sandbox.wait_for_log("first page drawn in", launcher, timeout=60)[0]
        except RuntimeError as e:
            drawn = str(e)
        c.true("first draw logged", "first page drawn in" in drawn, drawn)
        check_pages_preloaded(d, c)
        c.equal("listen to the core's events", d.call(LISTEN, EVENTS), True)

        link = LinkClient(sandbox.socket)
        hello = link.request("hello", app=APP_ID, payload={"protocol": 1})
        c.true("application socket at ORVANE_PIPE_NAME", hello.get("ok") is True
               and hello.get("payload", {}).get("protocol") == 1, json.dumps(hello))

        check_settings_and_storage(d, c, sandbox)
        check_read_commands(d, c, sandbox)
        check_diagnostics(d, c, sandbox)
        check_machine_folder_made_later(d, c, sandbox)
        check_application(d, c, sandbox, record, link)
        check_window_and_link(d, c, orvane, env)

        shot = base64.b64decode(d.cmd("GET", "/screenshot"))
        path = os.path.join(outdir, "launcher_e2e.png")
        with open(path, "wb") as f:
            f.write(shot)
        c.true("screenshot is a PNG", shot[:8] == b"\x89PNG\r\n\x1a\n" and len(shot) > 1000, f"{len(shot)} bytes")
        print(f"screenshot: {path}")

        stop_from_page(d, c, launcher, link)
        c.true("stop logged", "launcher.stop {reason: pause" in sandbox.log_text(), "no launcher.stop line")
    except Exception:
        print(f"the test broke off; program and driver output: {log_path}")
        raise
    finally:
        end_run(d, launcher, procs=(driver_proc,), service=service, log_file=log_file, links=(link,),
                after_launcher=lambda: end_started_apps(record))
    check_sanitizer_output(c, log_path, "the launcher")
    return c.summary(log_path)


if __name__ == "__main__":
    sys.exit(desktop_test_main(__file__, run, "orvane-e2e-"))
