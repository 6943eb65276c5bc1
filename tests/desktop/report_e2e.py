#!/usr/bin/env python3
"""A problem report written in the real window, with the log attached, reaching the stand-in.

    xvfb-run -a python3 report_e2e.py <orvane> <orvane-demoapp> <output folder>

It starts the stand-in web service and the launcher in a throw-away home, puts a log file with
personal data (an e-mail address, a bearer token, a home folder, a private address) into the
launcher's log folder, opens "/report" and, as a person would, types a title and a description,
ticks "include the log", waits for the page to show the log it will send, clicks send and waits
for the confirmation. The stand-in must have received the report with the log's text: the
launcher's own lines and the file's lines, with none of the personal data in the clear. The
launcher is then stopped from the page. A screenshot of the filled form is saved as
report_e2e.png in the output folder; the programs' and the driver's output go to report_e2e.log.
"""

import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
from orvane_sandbox import Devservice, desktop_test_main, end_run, start_launcher  # noqa: E402
from orvane_webdriver import (INVOKE, Checks, attach_to_launcher, check_sanitizer_output, first_true, free_port,  # noqa: E402
                              save_screenshot, settled, wait_for)

PERSONAL = [
    "jane.doe@example.com",
    "e2eSecretToken123",
    "/home/jane",
    "192.168.7.42",
]
LOG_LINES = (
    "sync started for jane.doe@example.com\r\n"
    "Authorization: Bearer e2eSecretToken123\r\n"
    "opened /home/jane/Documents/plan.txt from 192.168.7.42\r\n"
    "e2e marker line\r\n"
)


def text_of(d, css):
    return d.script("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)


def write_report(d, c, outdir):
    d.script("location.hash = '#/report';")
    d.type("form.report-form input[name=title]", "Cửa sổ trắng sau khi đồng bộ")
    d.type("form.report-form textarea[name=description]", "Sau khi đồng bộ xong, cửa sổ trắng trơn và không bấm được gì.")
    d.click("form.report-form input[name=includeLog]")
    shown = wait_for("the page to show the log it will send",
                     lambda: (text_of(d, "[data-testid=log-state]") or "").find("report-log-") >= 0
                     and text_of(d, "[data-testid=log-state]"), 30)
    c.true("the page names the log archive it made", "report-log-" in str(shown), str(shown))
    preview = first_true("the log's preview", lambda: (lambda t: t if "e2e marker line" in t else None)(
        text_of(d, "[data-testid=log-preview]") or "")) or text_of(d, "[data-testid=log-preview]") or ""
    c.true("the preview holds the log's lines, masked", "e2e marker line" in preview
           and not any(p in preview for p in PERSONAL), preview[-400:])
    save_screenshot(d, os.path.join(outdir, "report_e2e.png"))
    d.click("form.report-form button[type=submit]")
    sent = wait_for("the confirmation", lambda: text_of(d, "[data-testid=report-sent]"), 30)
    c.true("the page confirms the report with its code", "RP-" in str(sent), str(sent))
    return sent


def check_received(c, service):
    reports = service.control({"op": "reports"})["reports"]
    c.equal("one report reached the stand-in", len(reports), 1)
    if not reports:
        return
    r = reports[0]
    log = r.get("log") or {}
    text = log.get("text") or ""
    c.true("it carries the log", r.get("includeLog") is True and str(log.get("name", "")).startswith("report-log-")
           and log.get("hours") == 24, json.dumps({k: v for k, v in log.items() if k != "text"}))
    c.true("the log holds the launcher's own lines and the file's", "==> launcher-" in text
           and "==> support-sync.log <==" in text and "e2e marker line" in text, text[-600:])
    leaked = [p for p in PERSONAL if p in text or p in json.dumps(r)]
    c.equal("no personal data in the clear", leaked, [])
    c.true("the redacted forms stand in their place", "[email]" in text and "[ip]" in text, text[-600:])
    c.equal("the report's own fields", (r["payload"]["title"], r["payload"]["anonymous"], r["payload"]["app"]),
            ("Cửa sổ trắng sau khi đồng bộ", True, "launcher"))


def run(orvane, demoapp, outdir, sandbox):
    c = Checks()
    log_path = os.path.join(outdir, "report_e2e.log")
    log_file = open(log_path, "wb")
    service = launcher = driver_proc = d = None
    try:
        service = Devservice(os.path.join(sandbox.root, "devservice"), os.path.dirname(demoapp), output=log_file)
        os.makedirs(sandbox.logs_dir, exist_ok=True)
        with open(os.path.join(sandbox.logs_dir, "support-sync.log"), "w") as f:
            f.write(LOG_LINES)
        inspector = f"127.0.0.1:{free_port()}"
        env = dict(sandbox.env, **service.env())
        launcher = start_launcher(orvane, dict(env, WEBKIT_INSPECTOR_SERVER=inspector), log_file)

        driver_proc, d = attach_to_launcher(launcher, inspector, log_file, log_path)

        write_report(d, c, outdir)
        check_received(c, service)
        c.equal("nothing waits in the outbox", settled(
            "the outbox", lambda: d.call(INVOKE, "platform_report_outbox_list", {}), {"ok": []}), {"ok": []})

        stopped = d.call(INVOKE, "platform_launcher_stop", {"reason": "user"})
        c.equal("stop from the page", stopped, {"ok": None})
        d.quit()
        d = None
        try:
            code = launcher.wait(timeout=60)
        except Exception:  # noqa: BLE001 - reported as the failure
            code = "still running after 60 s"
        c.equal("the launcher ends", code, 0)
    except Exception:
        print(f"the test broke off; program and driver output: {log_path}")
        raise
    finally:
        end_run(d, launcher, procs=(driver_proc,), service=service, log_file=log_file)
    check_sanitizer_output(c, log_path, "the launcher")
    return c.summary(log_path)


if __name__ == "__main__":
    sys.exit(desktop_test_main(__file__, run, "orvane-report-e2e-"))
