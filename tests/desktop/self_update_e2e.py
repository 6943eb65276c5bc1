#!/usr/bin/env python3
"""End-to-end test of the update check, the cache cleaning and the launcher's own update, on the
real program under a virtual display.

    xvfb-run -a python3 self_update_e2e.py <orvane> <orvane-demoapp> <output folder>

In a throw-away home it makes the update package from the build (the CMake package target),
installs it per user as version 0.1.9 (a version folder and the link "current"), and starts the
stand-in web service, which offers the same package as version 0.2.0, signed with its minisign
key. First the program is started from its build folder, as a development run: it removes the
autostart entry, application entry and link handler that such a run left, registers none, and
refuses the update before downloading anything, before "ready" and before telling a connected
application. Then the launcher is started through "current" (where it registers itself) and
driven through WebKitWebDriver: it lists an installed application's update and cleans its cache
of its own files only; a check finds 0.2.0; an apply killed while the package downloads leaves
0.1.9 whole and startable; an apply run to its end makes the launcher exit, and the new process
runs from the 0.2.0 folder through "current" with the 0.1.9 folder kept. Everything stays inside
the home and on 127.0.0.1. Exit status 77: a tool it needs is missing.
"""

import hashlib
import json
import os
import signal
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
sys.path.insert(0, os.path.join(here, "..", "..", "tools"))
from orvane_link_client import LinkClient  # noqa: E402
from orvane_sandbox import Devservice, alive, desktop_test_main, end_launcher, start_launcher, wait_gone  # noqa: E402
from orvane_webdriver import INVOKE, Checks, free_port, page_ready, settled, start_driver, stop_process, wait_for  # noqa: E402
from signin_e2e import service_requests  # noqa: E402

OLD, NEW = "0.1.9", "0.2.0"
EVENT = "platform://launcher-update"
LISTEN = """
const [name, done] = arguments;
window.__e2eEvents = [];
window.__orvane.listen(name, (p) => window.__e2eEvents.push(p)).then(() => done(true), (e) => done(String(e)));
"""
# Starts a command without waiting for its answer (an apply that succeeds never answers).
FIRE = """
const [command] = arguments;
window.__e2eAnswer = null;
window.__orvane.invoke(command, {}).then((v) => { window.__e2eAnswer = { ok: v }; },
                                         (e) => { window.__e2eAnswer = { err: String(e) }; });
return true;
"""


def answer(result):
    return result["ok"] if isinstance(result, dict) and "ok" in result else result


def make_package(build, outdir):
    """The update package of this build, made by its package target's configuration."""
    subprocess.run(["cpack", "-G", "TGZ", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", outdir],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, timeout=300)
    names = [n for n in os.listdir(outdir) if n.startswith(f"orvane-{OLD}-linux-") and n.endswith(".tar.gz")]
    return os.path.join(outdir, names[0])


def tree_digest(folder):
    """SHA-256 of every file below `folder`, by relative name."""
    out = {}
    for base, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return out


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def processes_of(program):
    return [int(p) for p in os.listdir("/proc") if p.isdigit() and alive(int(p)) and exe_of(int(p)) == program]


class Launcher:
    """One run of the installed launcher with a WebDriver session on its page."""

    def __init__(self, program, env, log_file):
        self.inspector = f"127.0.0.1:{free_port()}"
        self.proc = start_launcher(program, dict(env, WEBKIT_INSPECTOR_SERVER=self.inspector), log_file)
        self.driver_proc = self.d = None
        wait_for("the launcher's automation server", self._listening, 60)
        self.driver_proc, self.d = start_driver(free_port(), log_file, target=self.inspector)
        self.d.start()
        wait_for("the interface page with its bridge", lambda: page_ready(self.d), 60)
        listening = self.d.call(LISTEN, EVENT)
        if listening is not True:
            raise RuntimeError(f"cannot listen to {EVENT}: {listening}")

    def _listening(self):
        import socket
        if self.proc.poll() is not None:
            raise RuntimeError(f"the launcher ended with status {self.proc.returncode}")
        host, port = self.inspector.rsplit(":", 1)
        try:
            with socket.create_connection((host, int(port)), timeout=0.5):
                return True
        except OSError:
            return False

    def events(self):
        return self.d.script("return window.__e2eEvents;")

    def close_driver(self):
        if self.d:
            self.d.quit()
        if self.driver_proc:
            stop_process(self.driver_proc)
        self.d = self.driver_proc = None


class Registration:
    """The desktop's entries that start the launcher: autostart, the application entry that
    handles orvane:// links, and that handler's line in mimeapps.list."""

    def __init__(self, sandbox):
        config, data = sandbox.env["XDG_CONFIG_HOME"], sandbox.env["XDG_DATA_HOME"]
        self.autostart = os.path.join(config, "autostart", "orvane.desktop")
        self.app_entry = os.path.join(data, "applications", "app.orvane.launcher.desktop")
        self.mimeapps = os.path.join(config, "mimeapps.list")

    def write_for(self, program):
        """The entries as a launcher started as `program` wrote them before."""
        for path, text in ((self.autostart, f'[Desktop Entry]\nType=Application\nName=orvane\nExec="{program}" --background\n'),
                           (self.app_entry, f'[Desktop Entry]\nType=Application\nName=orvane\nExec="{program}" %u\n'
                                            "MimeType=x-scheme-handler/orvane;\n"),
                           (self.mimeapps, "[Default Applications]\ntext/html=browser.desktop;\n"
                                           "x-scheme-handler/orvane=app.orvane.launcher.desktop;\n")):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)

    def read(self):
        """What each entry says: the Exec line of the two entries, the orvane:// default."""
        def line(path, prefix):
            try:
                with open(path) as f:
                    return next((l.rstrip("\n") for l in f if l.startswith(prefix)), None)
            except FileNotFoundError:
                return None
        return {"autostart": line(self.autostart, "Exec="), "app entry": line(self.app_entry, "Exec="),
                "link handler": line(self.mimeapps, "x-scheme-handler/orvane=")}


def check_build_folder_run(c, orvane, env, sandbox, service, package, log_file):
    """The program started from its build folder: what it leaves registered, and its refusal of
    the update before anything is downloaded or announced."""
    registration = Registration(sandbox)
    registration.write_for(orvane)  # as this program wrote them before it knew better
    launcher = Launcher(orvane, env, log_file)
    link = None
    try:
        nothing = {"autostart": None, "app entry": None, "link handler": None}
        c.equal("a development run leaves nothing registered for its own program",
                settled("the leftovers to go", registration.read, nothing), nothing)
        with open(registration.mimeapps) as f:
            c.equal("other handlers stay", f.read(), "[Default Applications]\ntext/html=browser.desktop;\n")

        link = LinkClient(sandbox.socket)
        c.true("an application is connected", link.request("hello", app="orvane-demo-notes",
                                                            payload={"protocol": 1}).get("ok") is True)
        service.control({"op": "launcherRelease", "version": NEW, "file": package})
        c.equal("a development run checks for updates", launcher.d.call(INVOKE, "platform_check_launcher_update", {}),
                {"ok": {"state": "available", "version": NEW}})
        refused = launcher.d.call(INVOKE, "platform_apply_launcher_update", {})
        c.true("and refuses to apply them", isinstance(refused, dict) and "E-TRAY-002" in refused.get("err", "")
               and "not installed per user" in refused.get("err", ""), json.dumps(refused))
        c.equal("before any download or ready status", [e.get("state") for e in launcher.events()],
                ["available", "error"])
        # Events and answers share the connection's order: what was sent before this answer is here.
        c.true("the socket still answers", link.request("ping").get("ok") is True)
        c.equal("the connected application was told nothing", link.events, [])
        c.equal("nothing was asked of the package", service_requests(
            service.info["base"], service.info["caFile"], f"/releases/launcher/orvane-{NEW}-linux-x86_64.tar.gz"), [])
        c.true("nothing was downloaded", not os.path.exists(os.path.join(sandbox.local, "cache", "launcher")))
        c.equal("stop", launcher.d.call(INVOKE, "platform_launcher_stop", {"reason": "user"}), {"ok": None})
        launcher.close_driver()
        try:
            code = launcher.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            code = "still running after 30 s"
        c.equal("the development run exits with 0", code, 0)
    finally:
        if link:
            link.close()
        launcher.close_driver()
        end_launcher(launcher.proc)
    service.control({"op": "reset"})
    return registration


def run(orvane, demoapp, outdir, sandbox):
    # The build folder holds the program in app/ and the package target's configuration.
    build = os.path.dirname(os.path.dirname(orvane))
    c = Checks()
    log_path = os.path.join(outdir, "self_update_e2e.log")
    log_file = open(log_path, "wb")
    service = None
    launchers = []
    root = os.path.join(sandbox.home, ".local", "opt", "orvane-launcher")
    try:
        package = make_package(build, os.path.join(sandbox.root, "package"))
        # The per-user install from the package, as the README says.
        os.makedirs(os.path.join(root, OLD))
        subprocess.run(["tar", "-xzf", package, "-C", os.path.join(root, OLD)], check=True, timeout=60)
        os.symlink(OLD, os.path.join(root, "current"))
        through_current = os.path.join(root, "current", "orvane")
        old_program = os.path.join(root, OLD, "orvane")
        old_files = tree_digest(os.path.join(root, OLD))
        c.true("package holds the program", "orvane" in old_files, json.dumps(sorted(old_files)))
        c.true("package holds the desktop module beside it", "orvane-desktop.so" in old_files,
               json.dumps(sorted(old_files)))

        service = Devservice(os.path.join(sandbox.root, "devservice"), output=log_file)
        if not service.info.get("updateKey"):
            print("SKIP: the stand-in service has no update key (package minisign)")
            return 77
        env = dict(sandbox.env, **service.env())
        registration = check_build_folder_run(c, orvane, env, sandbox, service, package, log_file)

        # An installed application with an update on offer, and a cache with the launcher's own
        # files beside one of the user's.
        cache = os.path.join(sandbox.local, "cache")
        os.makedirs(os.path.join(cache, "downloads"))
        for name, size in (("downloads/vantel-1.0.0.exe", 3), ("downloads/vantel-1.0.0.part.meta", 2),
                           ("downloads/vantel-v1.1.0.exe", 4), ("report-log-e2e.zip", 5), ("downloads/notes.txt", 7)):
            with open(os.path.join(cache, name), "wb") as f:
                f.write(b"x" * size)
        app_exe = os.path.join(sandbox.root, "apps", "sketch", "orvane-demo-sketch")
        os.makedirs(os.path.dirname(app_exe))
        with open(app_exe, "w") as f:
            f.write("#!/bin/sh\n")
        os.makedirs(sandbox.apps_dir, exist_ok=True)
        with open(os.path.join(sandbox.apps_dir, "orvane-demo-sketch.json"), "w") as f:
            json.dump({"id": "orvane-demo-sketch", "version": "1.0.0", "exe": app_exe}, f)

        first = Launcher(through_current, env, log_file)
        launchers.append(first)
        c.equal("runs from the installed version", exe_of(first.proc.pid), old_program)
        registered = {"autostart": f'Exec="{through_current}" --background', "app entry": f'Exec="{through_current}" %u',
                      "link handler": "x-scheme-handler/orvane=app.orvane.launcher.desktop;"}
        c.equal("the installed launcher registers itself through current",
                settled("the registration", registration.read, registered), registered)

        updates = answer(first.d.call(INVOKE, "platform_check_updates", {}))
        c.true("update check lists the application", isinstance(updates, list) and len(updates) == 1
               and updates[0].get("targetId") == "orvane-demo-sketch" and updates[0].get("installedVersion") == "1.0.0"
               and updates[0].get("latestVersion") == "1.1.0", json.dumps(updates))
        c.true("time of the check recorded", os.path.exists(os.path.join(sandbox.local, "state", "updates.json")))
        c.equal("cache cleaning frees the launcher's own files",
                first.d.call(INVOKE, "platform_clean_cache", {}), {"ok": {"freedBytes": 14}})
        c.equal("the user's file stays", sorted(os.listdir(os.path.join(cache, "downloads"))), ["notes.txt"])

        # A check, then an apply killed while the package downloads.
        c.equal("nothing offered yet", first.d.call(INVOKE, "platform_check_launcher_update", {}), {"ok": {"state": "none"}})
        service.control({"op": "launcherRelease", "version": NEW, "file": package})
        found = first.d.call(INVOKE, "platform_check_launcher_update", {})
        c.equal("check finds the new version", found, {"ok": {"state": "available", "version": NEW}})
        service.fault({"path": f"/releases/launcher/orvane-{NEW}-linux-x86_64.tar.gz", "throttle": 200000})
        first.d.script(FIRE, "platform_apply_launcher_update")
        try:
            wait_for("a downloading event", lambda: [e for e in first.events() if e.get("state") == "downloading"], 60)
            downloading = True
        except AssertionError:
            downloading = False
        c.true("download under way", downloading, json.dumps(first.events()))
        first.close_driver()
        os.killpg(first.proc.pid, signal.SIGKILL)
        first.proc.wait()
        c.equal("current still leads to the old version", os.readlink(os.path.join(root, "current")), OLD)
        c.equal("old version whole", tree_digest(os.path.join(root, OLD)), old_files)
        c.equal("no new version folder", sorted(os.listdir(root)), [OLD, "current"])

        # Started again, the old version runs; an apply to its end replaces it.
        service.control({"op": "clearFaults"})
        second = Launcher(through_current, env, log_file)
        launchers.append(second)
        c.equal("old version starts again", exe_of(second.proc.pid), old_program)
        c.equal("check again", second.d.call(INVOKE, "platform_check_launcher_update", {}),
                {"ok": {"state": "available", "version": NEW}})
        second.d.script(FIRE, "platform_apply_launcher_update")
        try:
            code = wait_for("the old launcher to exit", lambda: second.proc.poll() is not None, 120) and second.proc.returncode
        except AssertionError:
            code = "still running after 120 s"
        second.close_driver()
        c.equal("old launcher exits for the update", code, 0)
        c.true("apply logged the hand-over", f"launcher update {NEW} installs once the launcher has ended" in sandbox.log_text(),
               "no hand-over line")

        new_program = os.path.join(root, NEW, "orvane")
        try:
            new_pids = wait_for("the new version to run", lambda: processes_of(new_program), 60, 0.2)
        except AssertionError:
            new_pids = []
        c.equal("one new process runs from the new version folder", len(new_pids), 1)
        c.equal("current leads to the new version", os.readlink(os.path.join(root, "current")), NEW)
        c.equal("old version kept whole", tree_digest(os.path.join(root, OLD)), old_files)
        c.equal("new version holds the package", tree_digest(os.path.join(root, NEW)), old_files)
        c.equal("nothing else in the install root", sorted(os.listdir(root)), [OLD, NEW, "current"])
        if new_pids:
            with open(f"/proc/{new_pids[0]}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode()
            c.equal("started through current", argv0, through_current)
        c.true("helper logged the install", f"launcher update: {NEW} installed" in sandbox.log_text(), "no install line")
        for pid in new_pids:
            os.killpg(pid, signal.SIGTERM)
        left = wait_gone(new_pids, 15)
        for pid in left:
            os.killpg(pid, signal.SIGKILL)
    finally:
        with open(os.path.join(outdir, "self_update_e2e.launcher.log"), "w") as f:
            f.write(sandbox.log_text())
        for launcher in launchers:
            launcher.close_driver()
            end_launcher(launcher.proc)
        if service:
            service.stop()
        log_file.close()
    return c.summary(log_path)


if __name__ == "__main__":
    sys.exit(desktop_test_main(__file__, run, "orvane-update-"))
