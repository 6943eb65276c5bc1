#!/usr/bin/env python3
"""The real launcher under a virtual display, fed the input of a careless user, of a second
account on the same computer and of a crash.

    xvfb-run -a python3 safety_e2e.py <orvane> <orvane-demoapp> <output folder>

Before the start it puts broken copies of the stored files into the data folder (a per-user
manifest, an outbox item, the report draft, the size map), a settings
file naming an install folder every user may write, with a program another user (uid 65534)
put there, and, at the names the log archive will take in the coming minutes, links to a file
that must not change. Then, from the page of the real window, through the bridge, it checks
that:
  - a password in the forms a page may log reaches the log file with none of its value;
  - a settings file too large to read (left by hand or by an older version) never locks the
    settings: it reads as the defaults, the next change goes through and the file is kept
    aside; a stored value too large to read back is refused with the limit;
  - each broken stored file is named in the log, the page is told about the draft, and the
    next save keeps the broken draft aside;
  - the other user's program is not listed as an installed application, and an install folder
    others can write is refused;
  - the log archive holds the newest part of a log larger than its budget and is never written
    through the planted links.
The program's and the driver's output go to safety_e2e.log in the output folder.
"""

import glob
import json
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
from orvane_sandbox import Devservice, desktop_test_main, end_run, start_launcher  # noqa: E402
from orvane_webdriver import (INVOKE, Checks, answer, attach_to_launcher, check_sanitizer_output,  # noqa: E402
                              free_port, stop_launcher_from_page, wait_for)

NOBODY = 65534
STORED_LIMIT = 64 * 1024 * 1024
SECRET_TAIL = "horse S3CR3TA"
# What a page might log with a password in it.
LOGGED = [
    '{"password":"correct horse S3CR3TA","user":"a"}',
    "login user=a&password=correct horse S3CR3TA&next=1",
    "X-Password: correct horse S3CR3TA",
    '{"password":"correct \\"horse S3CR3TA\\"","n":1}',
]
# Invokes a command whose string argument `key` is `size` bytes made in the page (so the driver
# does not carry them).
INVOKE_BIG = """
const [command, args, key, size, done] = arguments;
window.__orvane.invoke(command, Object.assign({}, args, { [key]: 'v'.repeat(size) })).then(
  (value) => done({ ok: value === undefined ? null : value }),
  (reason) => done({ err: typeof reason === "string" ? reason : "Error: " + String(reason && reason.message) }));
"""


def launcher_log(sandbox):
    """The launcher's own log files as one text (the planted big log is left out)."""
    parts = []
    for path in sorted(glob.glob(os.path.join(sandbox.logs_dir, "launcher-*.log"))):
        with open(path, "rb") as f:
            parts.append(f.read().decode(errors="replace"))
    return "".join(parts)


def write(path, text, mode=0o600):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def as_nobody(fn):
    """Runs `fn` in a child process that has become uid 65534; its exit status."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            fn()
            os._exit(0)
        except BaseException:  # noqa: BLE001 - the status tells
            os._exit(1)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def prepare(sandbox, shared, victim):
    """The data folder as a crash, a careless user and another account left it."""
    local = sandbox.local
    write(os.path.join(local, "apps", "broken.json"), "{")
    write(os.path.join(local, "outbox", "reports", "broken.json"), "{")
    write(os.path.join(local, "cache", "report-draft.json"), "{broken")
    write(os.path.join(local, "state", "sizes.json"), "[]")
    write(os.path.join(local, "settings.json"), json.dumps({"storage.install_dir": shared}))

    # An install folder every user may write, and another user's program in it.
    os.chmod(sandbox.root, 0o755)
    os.makedirs(shared)
    os.chmod(shared, 0o777)

    def plant():
        os.makedirs(os.path.join(shared, "kestro"))
        write(os.path.join(shared, "kestro", "KESTRO.exe"), "#!/bin/sh\n", 0o755)
    status = as_nobody(plant)
    if status != 0:
        raise RuntimeError(f"planting as uid {NOBODY} failed ({status})")

    # Links at the names the log archive takes in the next minutes.
    write(victim, "keep me\n")
    cache = os.path.join(local, "cache")
    now = time.time()
    for s in range(0, 600):
        name = time.strftime("report-log-%Y%m%d-%H%M%S.zip", time.gmtime(now + s))
        os.symlink(victim, os.path.join(cache, name))

    # A log larger than the archive's budget of 20 MiB, older than the launcher's own.
    big = os.path.join(sandbox.logs_dir, "big.log")
    os.makedirs(sandbox.logs_dir, exist_ok=True)
    with open(big, "w") as f:
        for i in range(300_000):
            f.write(f"big log line {i:07d} " + "x" * 60 + "\n")
        f.write("the newest line of the big log\n")
    os.utime(big, (now - 30, now - 30))


def check_redaction(d, c, sandbox):
    for text in LOGGED:
        c.equal(f"log from the page: {text[:30]}", d.call(INVOKE, "platform_log_write",
                                                          {"level": "warn", "message": "e2e-secret " + text}),
                {"ok": None})
    lines = [ln for ln in launcher_log(sandbox).splitlines() if "e2e-secret" in ln]
    c.equal("every logged line arrived", len(lines), len(LOGGED))
    c.true("no part of the password reached the log", not any(SECRET_TAIL in ln or "S3CR3TA" in ln for ln in lines),
           "\n".join(lines))


def call_long(d, seconds, source, *args):
    """d.call for a script that may take longer than the driver's usual limits."""
    d.cmd("POST", "/timeouts", {"script": seconds * 1000})
    return d.request("POST", f"/session/{d.session}/execute/async", {"script": source, "args": list(args)},
                     timeout=seconds + 10)


def check_oversized(d, c, sandbox):
    # A settings file larger than any reader takes (left by an older version, or by hand):
    # the settings read as their defaults and a change still goes through, the file kept aside.
    settings_file = os.path.join(sandbox.local, "settings.json")
    with open(settings_file, "w") as f:
        f.write('{"general.language": "en", "padding": "')
        f.truncate(STORED_LIMIT + 1)
    settings = answer(d.call(INVOKE, "platform_settings_get", {}))
    c.equal("an oversized settings file reads as the defaults", settings.get("general.language"), "vi")
    c.equal("a change still goes through",
            d.call(INVOKE, "platform_settings_set", {"key": "general.language", "value": "en"}), {"ok": None})
    c.equal("the settings hold it", answer(d.call(INVOKE, "platform_settings_get", {})).get("general.language"), "en")
    kept = glob.glob(settings_file + ".corrupt-*")
    c.true("the oversized file is kept aside", len(kept) == 1 and os.path.getsize(kept[0]) == STORED_LIMIT + 1,
           str(kept))

    # A value the store could never read back is refused with the limit, and nothing is stored.
    refused = call_long(d, 180, INVOKE_BIG, "platform_storage_set", {"key": "big"}, "value", STORED_LIMIT + 1)
    c.true("a stored value too large to read back is refused with the limit",
           "E-SYS-001" in str(refused.get("err")) and "67108864 bytes a stored file may hold" in str(refused.get("err")),
           str(refused)[:300])
    c.equal("nothing stored", answer(d.call(INVOKE, "platform_storage_get", {"key": "big"})), None)


def check_stored_files(d, c, sandbox):
    local = sandbox.local
    apps = answer(d.call(INVOKE, "platform_list_installed_apps", {}))
    c.equal("neither the broken manifest nor the other user's program is listed", apps, [])
    c.equal("the broken outbox item is not listed", answer(d.call(INVOKE, "platform_report_outbox_list", {})), [])
    draft = d.call(INVOKE, "platform_report_draft_load", {})
    c.true("the page is told the draft cannot be read", "E-SYS-001" in str(draft.get("err")), str(draft))
    log = launcher_log(sandbox)
    for what, needle in [
        ("the per-user manifest", f"manifest {os.path.join(local, 'apps', 'broken.json')} cannot be used: "),
        ("the outbox item", f"report {os.path.join(local, 'outbox', 'reports', 'broken.json')} is not listed: "),
        ("the draft", f"report draft {os.path.join(local, 'cache', 'report-draft.json')} cannot be used: "),
        ("the size map", "sizes.json unusable, sizes are measured again: "),
        ("the other user's program", "not taken as the program of kestro: "),
    ]:
        c.true(f"{what} is named in the log", needle in log, needle)

    c.equal("a new draft is saved", d.call(INVOKE, "platform_report_draft_save", {"draft": {"title": "t"}}),
            {"ok": None})
    kept = glob.glob(os.path.join(local, "cache", "report-draft.json.corrupt-*"))
    c.true("the broken draft is kept aside", len(kept) == 1 and open(kept[0]).read() == "{broken", str(kept))
    c.equal("the new draft loads", answer(d.call(INVOKE, "platform_report_draft_load", {})), {"title": "t"})

    # The size scan (20 s after the start) replaces the size map, keeping the broken one.
    try:
        wait_for("the size scan", lambda: "sizes.json: cannot be used (" in launcher_log(sandbox), 90, 0.5)
    except AssertionError:
        pass  # reported below
    kept = glob.glob(os.path.join(local, "state", "sizes.json.corrupt-*"))
    c.true("the broken size map is kept aside", len(kept) == 1 and open(kept[0]).read() == "[]", str(kept))

    shared = os.path.join(sandbox.root, "shared")
    refused = d.call(INVOKE, "platform_settings_set", {"key": "storage.install_dir", "value": shared + "/apps"})
    c.true("an install folder others can write is refused", "E-SYS-002" in str(refused.get("err"))
           and "can be written by other users" in str(refused.get("err")), str(refused))


def check_log_archive(d, c, sandbox, victim):
    made = answer(d.call(INVOKE, "platform_collect_log", {"hours": 1}))
    path = made.get("path") if isinstance(made, dict) else None
    c.true("an archive is made", bool(path) and made.get("sizeBytes", 0) > 22, str(made))
    if not path:
        return
    c.true("it is a file of its own, not the planted link", os.path.isfile(path) and not os.path.islink(path), path)
    c.equal("the link's target is untouched", open(victim).read(), "keep me\n")
    text = answer(d.call(INVOKE, "platform_read_log_archive", {"name": os.path.basename(path)}))
    body = text.get("text", "") if isinstance(text, dict) else ""
    at = body.find("==> big.log <==\n")
    c.true("the big log's newest part is in it, marked as cut", at >= 0 and body[at:].split("\n")[1].startswith(
        "[earlier lines of this log left out"), body[at:at + 200] if at >= 0 else body[:300])


def run(orvane, demoapp, outdir, sandbox):
    c = Checks()
    log_path = os.path.join(outdir, "safety_e2e.log")
    log_file = open(log_path, "wb")
    service = launcher = driver_proc = d = None
    victim = os.path.join(sandbox.root, "victim.txt")
    try:
        if os.geteuid() != 0:
            print("SKIP: acting as another user needs root")
            return 77
        prepare(sandbox, os.path.join(sandbox.root, "shared"), victim)
        service = Devservice(os.path.join(sandbox.root, "devservice"), os.path.dirname(demoapp), output=log_file)
        inspector = f"127.0.0.1:{free_port()}"
        env = dict(sandbox.env, **service.env())
        launcher = start_launcher(orvane, dict(env, WEBKIT_INSPECTOR_SERVER=inspector), log_file)
        driver_proc, d = attach_to_launcher(launcher, inspector, log_file, log_path)

        check_redaction(d, c, sandbox)
        check_stored_files(d, c, sandbox)
        check_oversized(d, c, sandbox)
        check_log_archive(d, c, sandbox, victim)

        stop_launcher_from_page(d, c, launcher)
        d = None
    except Exception:
        print(f"the test broke off; program and driver output: {log_path}")
        raise
    finally:
        end_run(d, launcher, procs=(driver_proc,), service=service, log_file=log_file)
    check_sanitizer_output(c, log_path, "the launcher")
    return c.summary(log_path)


if __name__ == "__main__":
    sys.exit(desktop_test_main(__file__, run, "orvane-safety-e2e-"))
