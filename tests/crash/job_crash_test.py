#!/usr/bin/env python3
"""Crash test of bundle installs and updates.

Starts the local stand-in web service, then, run after run, starts the crash driver (the
launcher's real start-up, job service and job paths) on a fresh data folder with an install or
an update of the demo bundle application, kills it with SIGKILL at a random moment, and checks:

  * right after the kill: the install folder holds exactly the old or exactly the new version
    (every file's SHA-256 that of its bundle, nothing missing, nothing more) or, for a fresh
    install, nothing at all; beside it only its stage and old folders; the manifests, where
    present, name the folder's version (they may still name the previous one while the job was
    recorded in its install step, and after that until the restart or a retry has finished it);
  * the next start: the restore turns "queued", "paused", "downloading", "verifying" and
    "waitingClose" into "paused" / "launcherClosed" with a runner; a job in "installing" or
    "finalizing" whose own swap had happened (the folder's marker names the job and its version)
    into "finalizing", then "installed" once its manifests are written, and the other jobs in
    "installing", "finalizing", "rollingBack" into "failed" / "E-UPD-030" without a runner;
    finished jobs stay;
  * carried on (the restored runner, a retry of the failed job, or a new start when the kill
    came before the job was recorded), the job ends "installed" with the new version whole,
    both manifests naming it, and no stage, old folder or partial file left.

Before the random runs, two kills at fixed steps of an update (the driver ends itself on the
state's event): right after the swap ("finalizing", before the manifest writes), where the next
start finishes the job and an uninstall then records the new version, and right before it
("installing"), where the job is failed and its retry finishes it.

Standard library only. The seed is printed; `--seed S --first K --runs 1` replays run K.
Exit status 0 when every run passed, 1 otherwise.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path

APP = "orvane-demo-notes"
MARKER = ".orvane-install.json"
OLD_VERSION = "1.0.0"
RESUMED = {"queued", "paused", "downloading", "verifying", "waitingClose"}
CUT_OFF = {"installing", "finalizing", "rollingBack"}
FINISHED = {"installed", "failed", "cancelled"}
# States after which a kill aims, a few milliseconds later, to reach the short steps.
AIMS = ["downloading", "verifying", "installing", "finalizing", "installed"]


def source_dir():
    given = os.environ.get("ORVANE_SOURCE_DIR")
    return Path(given) if given else Path(__file__).resolve().parents[2]


class Service:
    """The stand-in web service on a free port."""

    def __init__(self, state_dir, demo_dir):
        args = ["node", str(source_dir() / "tools/devservice/server.js"), "--port", "0", "--state-dir", str(state_dir)]
        if demo_dir:
            args += ["--demo-dir", str(demo_dir)]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the stand-in service did not start")
        info = json.loads(line)
        self.base = info["base"]
        self.key = f'{info["keyId"]}:{info["publicKey"]}'
        self.ca_file = info["caFile"]
        self.ssl = ssl.create_default_context(cafile=self.ca_file)

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, context=self.ssl, timeout=30) as answer:
            return json.loads(answer.read())

    def control(self, **body):
        return self.request("POST", "/__control", body)

    def bundle(self):
        query = urllib.parse.urlencode({"channel": "stable", "os": "linux", "arch": "x86_64"})
        return self.request("GET", f"/apps/{APP}/bundle?{query}")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Driver:
    """One run of the crash driver with its output read line by line as it comes."""

    def __init__(self, exe, args, env, ignore=()):
        self.ignore = set(ignore)  # jobs of the prepared folder, which are not this run's
        self.started = time.monotonic()
        self.proc = subprocess.Popen([exe, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = []
        self.states = []  # (job id, state, monotonic time) in the order seen
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            try:
                line = json.loads(raw)
            except ValueError:
                line = {"event": "garbled", "text": raw.decode(errors="replace")}
            with self.cond:
                self.lines.append(line)
                if line.get("event") == "state" and line["jobId"] not in self.ignore:
                    self.states.append((line["jobId"], line["state"], time.monotonic()))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_for_state(self, state, timeout):
        """True once some job reached `state`; false when the driver ended or the time ran out."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                if any(s == state for _, s, _ in self.states):
                    return True
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    return False
                self.cond.wait(min(left, 0.05))

    def kill(self):
        """SIGKILL unless the driver already ended; true when it was killed."""
        try:
            self.proc.send_signal(signal.SIGKILL)
        except ProcessLookupError:
            pass
        code = self.proc.wait()
        self.reader.join(timeout=10)
        return code == -signal.SIGKILL

    def finish(self, timeout):
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            code = None
        self.reader.join(timeout=10)
        return code

    def events(self, name):
        return [line for line in self.lines if line.get("event") == name]

    def last_state(self):
        return self.states[-1][1] if self.states else "before-job"

    def state_lengths(self):
        """How long each state lasted, by the first time each was seen."""
        firsts = []
        for _, state, at in self.states:
            if state not in [s for s, _ in firsts]:
                firsts.append((state, at))
        ends = [at for _, at in firsts[1:]] + [time.monotonic()]
        return {state: end - at for (state, at), end in zip(firsts, ends)}


def file_map(bundle):
    return {f["path"]: f["sha256"] for f in bundle["files"]}


def sha256_of(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


class Layout:
    """The folders of one run; always the same absolute paths, since manifests name them."""

    def __init__(self, root):
        self.root = root
        self.home = root / "home"
        self.local = root / "local"
        self.program_data = root / "programdata"
        # With no install folder configured, bundles go to the per-user data folder's "apps",
        # beside the per-user manifests.
        self.install_root = self.local / "apps"
        self.install = self.install_root / APP
        self.manifests = [self.program_data / "apps" / f"{APP}.json", self.local / "apps" / f"{APP}.json"]
        self.jobs_file = self.local / "state/jobs.json"

    def env(self, service):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVANE_", "XDG_"))}
        env.pop("DISPLAY", None)
        env.update({
            "HOME": str(self.home),
            "ORVANE_LOCAL_DIR": str(self.local),
            "ORVANE_PROGRAMDATA_DIR": str(self.program_data),
            "XDG_CONFIG_HOME": str(self.root / "config"),
            "XDG_DATA_HOME": str(self.root / "data"),
            "XDG_CACHE_HOME": str(self.root / "cache"),
            "XDG_RUNTIME_DIR": str(self.root / "run"),
            "ORVANE_PIPE_NAME": str(self.root / "run/launcher.sock"),
            "TMPDIR": str(self.root / "tmp"),
            "ORVANE_API_BASE": service.base,
            "ORVANE_DEV_SIGNING_KEY": service.key,
            "ORVANE_CA_FILE": service.ca_file,
        })
        return env

    def reset(self, snapshot=None):
        shutil.rmtree(self.root, ignore_errors=True)
        if snapshot is not None:
            shutil.copytree(snapshot, self.root, symlinks=True)
        for d in (self.home, self.local, self.program_data, self.root / "config", self.root / "data",
                  self.root / "cache", self.root / "tmp"):
            d.mkdir(parents=True, exist_ok=True)
        run = self.root / "run"
        run.mkdir(mode=0o700, exist_ok=True)

    def jobs(self):
        try:
            return json.loads(self.jobs_file.read_text())
        except (OSError, ValueError):
            return []


class Checker:
    def __init__(self, layout, old_bundle, new_bundle):
        self.layout = layout
        self.versions = {OLD_VERSION: file_map(old_bundle), new_bundle["version"]: file_map(new_bundle)}
        self.new_version = new_bundle["version"]
        self.exe = new_bundle["exe"]

    def folder_version(self, errors):
        """The version the install folder holds whole, None when there is no folder; errors for
        anything else."""
        install = self.layout.install
        if not os.path.lexists(install):
            return None
        if install.is_symlink() or not install.is_dir():
            errors.append(f"{install} is not a real folder")
            return "broken"
        found = {}
        for dirpath, dirnames, filenames in os.walk(install):
            for name in dirnames:
                if (Path(dirpath) / name).is_symlink():
                    errors.append(f"link {Path(dirpath) / name} in the install folder")
            for name in filenames:
                p = Path(dirpath) / name
                rel = p.relative_to(install).as_posix()
                if rel == MARKER:
                    continue
                if p.is_symlink() or not p.is_file():
                    errors.append(f"{rel} in the install folder is not a regular file")
                    continue
                found[rel] = sha256_of(p)
        for version, files in self.versions.items():
            if found == files:
                marker = self.marker_version(errors)
                if marker != version:
                    errors.append(f"the install folder holds {version} but its marker says {marker}")
                exe = install / self.exe
                if not os.access(exe, os.X_OK):
                    errors.append(f"{self.exe} of {version} is not executable")
                return version
        closest = min(self.versions, key=lambda v: len(set(found.items()) ^ set(self.versions[v].items())))
        want = self.versions[closest]
        missing = sorted(set(want) - set(found))
        extra = sorted(set(found) - set(want))
        changed = sorted(p for p in set(want) & set(found) if want[p] != found[p])
        errors.append(f"the install folder is neither version whole (nearest {closest}: missing {missing}, "
                      f"extra {extra}, different {changed})")
        return "mixed"

    def marker_version(self, errors):
        try:
            return json.loads((self.layout.install / MARKER).read_text()).get("version")
        except (OSError, ValueError) as e:
            errors.append(f"install marker unreadable: {e}")
            return None

    def swapped_job(self):
        """The job whose swap put the install folder in place, when its marker names one."""
        try:
            marker = json.loads((self.layout.install / MARKER).read_text())
        except (OSError, ValueError):
            return None
        return (marker.get("job"), marker.get("version"))

    def siblings(self, errors, allow_leftovers):
        allowed = {APP} | ({f"{APP}.stage", f"{APP}.old"} if allow_leftovers else set())
        if not self.layout.install_root.exists():
            return
        for entry in os.listdir(self.layout.install_root):
            # The per-user manifest (and a temporary file of its write cut off by a kill) lies there too.
            if entry not in allowed and not entry.startswith(f"{APP}.json"):
                errors.append(f"stray entry beside the install folder: {entry}")

    def manifests(self, errors, version, may_lag):
        """Each manifest present must name `version` and the install folder; with `may_lag` (the
        job was recorded in its install step) it may still name the previous state."""
        for path in self.layout.manifests:
            if not path.exists():
                if version is not None and not may_lag:
                    errors.append(f"manifest {path} missing for installed {version}")
                continue
            try:
                m = json.loads(path.read_text())
            except ValueError as e:
                errors.append(f"manifest {path} unreadable: {e}")
                continue
            if m.get("version") != version and not may_lag:
                errors.append(f"manifest {path} names {m.get('version')} but the folder holds {version}")
            if m.get("installDir") != str(self.layout.install):
                errors.append(f"manifest {path} names the folder {m.get('installDir')}")

    def no_partial_files(self, errors):
        if not self.layout.install_root.exists():
            return
        for dirpath, _, filenames in os.walk(self.layout.install_root):
            for name in filenames:
                if name.endswith(".part"):
                    errors.append(f"partial file {Path(dirpath) / name}")


def expected_restore(records, swapped):
    """(job id -> (states, pauseCause, errorCode)) for the records the restore changes or keeps,
    and the ids that get a runner. `swapped`: (job id, version) of the install folder's marker.
    A job swapped in before the stop comes back "finalizing" while its records are written in the
    background, so the table may already show it "installed"."""
    want, runners = {}, []
    for record in records:
        snap = record["snap"]
        state = snap["state"]
        if state in RESUMED:
            want[snap["jobId"]] = ({"paused"}, "launcherClosed", snap.get("errorCode"))
            runners.append(snap["jobId"])
        elif state in ("installing", "finalizing") and record.get("bundle") and \
                swapped == (snap["jobId"], record["bundle"]["version"]):
            want[snap["jobId"]] = ({"finalizing", "installed"}, None, None)
        elif state in CUT_OFF:
            want[snap["jobId"]] = ({"failed"}, snap.get("pauseCause"), "E-UPD-030")
    return want, runners


def check_restore(records, swapped, driver, errors, runners_too=True):
    """The restored table against the records the restart found and the install folder's marker
    then; with `runners_too`, also which jobs got a runner (not for a restart killed before they
    all could say so)."""
    restored = driver.events("restored")
    if len(restored) != 1:
        errors.append(f"the restart printed {len(restored)} restored tables")
        return
    table = {j["jobId"]: j for j in restored[0]["jobs"]}
    want, runners = expected_restore(records, swapped)
    for job_id, (states, cause, code) in want.items():
        got = table.get(job_id)
        if got is None:
            errors.append(f"job {job_id} was not restored")
            continue
        if got.get("state") not in states or (got.get("pauseCause"), got.get("errorCode")) != (cause, code):
            seen = (got.get("state"), got.get("pauseCause"), got.get("errorCode"))
            errors.append(f"job {job_id} restored as {seen}, expected {(sorted(states), cause, code)}")
    for record in records:
        snap = record["snap"]
        if snap["state"] in FINISHED and snap["jobId"] in table and table[snap["jobId"]]["state"] != snap["state"]:
            errors.append(f"finished job {snap['jobId']} came back as {table[snap['jobId']]['state']}")
    if not runners_too:
        return
    retried = {line["jobId"] for line in driver.events("retried")}
    started = [line["jobId"] for line in driver.events("runner")]
    for job_id in runners:
        if job_id not in started:
            errors.append(f"restored job {job_id} got no runner")
    for job_id in started:
        if job_id not in runners and job_id not in retried:
            errors.append(f"job {job_id} got a runner it should not have")


def check_after_kill(layout, checker, kind, prepared_ids, errors, lagged_before=False):
    """The checks right after a kill; gives the job records, this run's records, the version the
    install folder holds and whether the manifests may lag behind it. They may while the job was
    recorded in its install step, and, once an earlier kill cut it off there, until the retried
    job has finished."""
    records = layout.jobs()
    ours = [r for r in records if r["snap"]["targetId"] == APP and r["snap"]["jobId"] not in prepared_ids]
    in_install_step = lagged_before or any(r["snap"]["state"] in CUT_OFF for r in ours)
    version = checker.folder_version(errors)
    allowed = {None, checker.new_version} if kind == "install" else {OLD_VERSION, checker.new_version}
    if version not in allowed and version not in ("mixed", "broken"):
        errors.append(f"after the kill the install folder holds {version!r}")
    checker.siblings(errors, allow_leftovers=True)
    checker.manifests(errors, version, may_lag=in_install_step)
    return records, ours, version, in_install_step, checker.swapped_job()


def run_once(args, layout, checker, service, snapshot, prepared_ids, calibration, rng, run_tag):
    """One killed run and its recovery; returns (errors, facts)."""
    errors = []
    kind = "install" if rng.random() < args.install_share else "update"
    layout.reset(snapshot if kind == "update" else None)
    env = layout.env(service)
    if rng.random() < 0.5:
        aim, delay = None, rng.uniform(0, calibration[kind] * 1.05)
    else:
        # A moment within the state aimed at, as long as it lasted in the uninterrupted run.
        aim = rng.choice(AIMS)
        delay = rng.uniform(0, calibration[f"{kind} {aim}"] * 1.1)

    driver = Driver(args.driver, ["start", kind, APP], env, ignore=prepared_ids)
    if aim is None:
        left = delay - (time.monotonic() - driver.started)
        if left > 0:
            try:
                driver.proc.wait(timeout=left)
            except subprocess.TimeoutExpired:
                pass
    elif driver.wait_for_state(aim, timeout=max(10.0, calibration[kind] * 5)):
        time.sleep(delay)
    killed = driver.kill()
    phase = driver.last_state() if killed else "ended"
    facts = {"kind": kind, "aim": aim or f"{delay * 1000:.0f}ms", "phase": phase}
    if not killed and not driver.events("end"):
        errors.append(f"the driver ended by itself without finishing: {driver.lines[-3:]}")

    # Right after the kill.
    records, ours, version, lagging, swapped = check_after_kill(layout, checker, kind, prepared_ids, errors)
    facts["after_kill"] = version or "none"
    if layout.install_root.exists():
        facts["leftovers"] = sorted(e for e in os.listdir(layout.install_root)
                                    if e != APP and not e.startswith(f"{APP}.json"))

    # The next start; in some runs it is killed as well, while it recovers, and started once more.
    second_kill = rng.random() < args.second_kill_share
    while True:
        resume = Driver(args.driver, ["resume", "--timeout", "60"], env, ignore=prepared_ids)
        if second_kill:
            second_kill = False
            try:
                resume.proc.wait(timeout=rng.uniform(0, calibration[kind] * 1.05))
            except subprocess.TimeoutExpired:
                pass
            if resume.kill():
                facts["second_kill"] = resume.last_state()
                if resume.events("restored"):
                    check_restore(records, swapped, resume, errors, runners_too=False)
                records, _, _, lagging, swapped = check_after_kill(layout, checker, kind, prepared_ids, errors,
                                                                   lagging)
                continue
        code = resume.finish(timeout=90)
        break
    if code != 0:
        errors.append(f"the restart ended with {code}: {resume.lines[-3:]}")
    check_restore(records, swapped, resume, errors)
    end = resume.events("end")
    final_jobs = {j["jobId"]: j for j in end[0]["jobs"]} if end else {}
    for r in ours:
        got = final_jobs.get(r["snap"]["jobId"])
        if got is None:
            errors.append(f"job {r['snap']['jobId']} ({r['snap']['state']} at the kill) is gone after the restart")
        elif got["state"] != "installed":
            errors.append(f"job {r['snap']['jobId']} ended {got['state']} ({got.get('errorCode')}) after the restart")
    if not ours:
        # Killed before the job was recorded: the user starts it again.
        again = Driver(args.driver, ["start", kind, APP, "--timeout", "60"], env)
        if again.finish(timeout=90) != 0 or not again.events("end"):
            errors.append(f"starting the job again failed: {again.lines[-3:]}")
        else:
            states = [j["state"] for j in again.events("end")[0]["jobs"] if j["jobId"] not in prepared_ids]
            if states != ["installed"]:
                errors.append(f"the job started again ended {states}")
        facts["restarted"] = True

    # Carried on to the end.
    final = checker.folder_version(errors)
    if final != checker.new_version:
        errors.append(f"at the end the install folder holds {final!r}, not {checker.new_version}")
    checker.siblings(errors, allow_leftovers=False)
    checker.manifests(errors, final, may_lag=False)
    checker.no_partial_files(errors)
    return [f"[{run_tag}] {e}" for e in errors], facts


def read_history(layout):
    try:
        return json.loads((layout.local / "state/history.json").read_text())
    except (OSError, ValueError):
        return []


def run_fixed_kills(args, layout, checker, service, snapshot, prepared_ids):
    """Updates killed at fixed steps: right after the swap ("finalizing") the next start finishes
    the job, records the update once, and a later uninstall records the new version; right
    before it ("installing") the job is failed and its retry finishes it. Returns the errors."""
    failures = []
    for step, finished in (("finalizing", True), ("installing", False)):
        errors = []
        layout.reset(snapshot)
        env = layout.env(service)
        driver = Driver(args.driver, ["start", "update", APP, "--die-at", step], env, ignore=prepared_ids)
        code = driver.finish(timeout=90)
        if code != -signal.SIGKILL or not driver.events("dying"):
            failures.append(f"[killed at {step}] the driver did not end itself there ({code}): {driver.lines[-3:]}")
            continue
        records, ours, version, _, swapped = check_after_kill(layout, checker, "update", prepared_ids, errors)
        want = checker.new_version if finished else OLD_VERSION
        if version != want:
            errors.append(f"after the kill the install folder holds {version}, expected {want}")
        resume = Driver(args.driver, ["resume", "--timeout", "60"], env, ignore=prepared_ids)
        if resume.finish(timeout=90) != 0:
            errors.append(f"the restart failed: {resume.lines[-3:]}")
        check_restore(records, swapped, resume, errors)
        restored = resume.events("restored")
        table = {j["jobId"]: j for j in restored[0]["jobs"]} if restored else {}
        for r in ours:
            got = table.get(r["snap"]["jobId"], {}).get("state")
            if got not in ({"finalizing", "installed"} if finished else {"failed"}):
                errors.append(f"job {r['snap']['jobId']} restored as {got}")
        final = checker.folder_version(errors)
        if final != checker.new_version:
            errors.append(f"after the restart the install folder holds {final}")
        checker.siblings(errors, allow_leftovers=False)
        checker.manifests(errors, final, may_lag=False)
        updates = [h for h in read_history(layout) if h.get("kind") == "update" and h.get("to") == checker.new_version]
        if len(updates) != 1:
            errors.append(f"the history holds {len(updates)} entries of the update")
        gone = Driver(args.driver, ["start", "uninstall", APP, "--timeout", "60"], env)
        if gone.finish(timeout=90) != 0 or not gone.events("end"):
            errors.append(f"the uninstall failed: {gone.lines[-3:]}")
        history = read_history(layout)
        first = (history[0].get("kind"), history[0].get("from")) if history else None
        if first != ("uninstall", checker.new_version):
            errors.append(f"the uninstall was recorded as {first}, expected ('uninstall', '{checker.new_version}')")
        if os.path.lexists(layout.install):
            errors.append("the install folder is still there after the uninstall")
        print(f"killed at {step}: {'FAIL' if errors else 'ok'}", flush=True)
        failures += [f"[killed at {step}] {e}" for e in errors]
    return failures


def prepare(args, layout, service, checker):
    """An installed old version, kept as a snapshot that every update run starts from."""
    service.control(op="release", app=APP, version=OLD_VERSION)
    layout.reset()
    driver = Driver(args.driver, ["start", "install", APP, "--timeout", "60"], layout.env(service))
    if driver.finish(timeout=90) != 0:
        raise RuntimeError(f"installing {OLD_VERSION} failed: {driver.lines[-3:]}")
    errors = []
    if checker.folder_version(errors) != OLD_VERSION or errors:
        raise RuntimeError(f"the installed {OLD_VERSION} is not whole: {errors}")
    service.control(op="release", app=APP, version=None)
    snapshot = layout.root.parent / "prepared"
    shutil.rmtree(snapshot, ignore_errors=True)
    shutil.copytree(layout.root, snapshot, symlinks=True, ignore=shutil.ignore_patterns("*.sock"))
    prepared_ids = {r["snap"]["jobId"] for r in layout.jobs()}
    return snapshot, prepared_ids


def calibrate(args, layout, service, snapshot, checker):
    """The length of a whole run of each kind, measured unkilled (and checked)."""
    lengths = {}
    for kind in ("install", "update"):
        layout.reset(snapshot if kind == "update" else None)
        driver = Driver(args.driver, ["start", kind, APP, "--timeout", "60"], layout.env(service))
        code = driver.finish(timeout=90)
        lengths[kind] = time.monotonic() - driver.started
        steps = driver.state_lengths()
        for aim in AIMS:
            lengths[f"{kind} {aim}"] = min(steps.get(aim, 0.004), 0.05 if aim == "installed" else 10)
        errors = []
        if code != 0 or checker.folder_version(errors) != checker.new_version or errors:
            raise RuntimeError(f"an uninterrupted {kind} failed: {code} {errors} {driver.lines[-3:]}")
    return lengths


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", required=True)
    parser.add_argument("--demo-dir", default="")
    parser.add_argument("--runs", type=int, default=int(os.environ.get("ORVANE_CRASH_RUNS", "50")))
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--first", type=int, default=0, help="number of the first run (for replays)")
    parser.add_argument("--file-seconds", type=float, default=0.25,
                        help="about how long the download of each file of the new version takes")
    parser.add_argument("--install-share", type=float, default=0.25, help="share of fresh installs")
    parser.add_argument("--second-kill-share", type=float, default=0.25,
                        help="share of runs whose restart is killed as well")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1, 2**31)
    print(f"job crash test: seed {seed}, runs {args.first}..{args.first + args.runs - 1} "
          f"(replay one: --seed {seed} --first K --runs 1)", flush=True)

    work = Path(tempfile.mkdtemp(prefix="orvane-crash-"))
    service = None
    began = time.monotonic()
    failures = []
    tally = {}
    try:
        service = Service(work / "service", args.demo_dir)
        service.control(op="release", app=APP, version=OLD_VERSION)
        old_bundle = service.bundle()
        service.control(op="release", app=APP, version=None)
        new_bundle = service.bundle()
        layout = Layout(work / "run")
        checker = Checker(layout, old_bundle, new_bundle)
        snapshot, prepared_ids = prepare(args, layout, service, checker)
        # Slow every file of the new version so that a kill lands in the downloads too.
        for f in new_bundle["files"]:
            rate = max(200, int(f["size"] / args.file_seconds))
            service.control(op="fault", path=urllib.parse.urlparse(f["url"]).path, throttle=rate)
        calibration = calibrate(args, layout, service, snapshot, checker)
        print("uninterrupted: " + ", ".join(f"{k} {v * 1000:.1f} ms" for k, v in calibration.items()), flush=True)

        fixed = run_fixed_kills(args, layout, checker, service, snapshot, prepared_ids)
        for e in fixed:
            print("  " + e, flush=True)
        if fixed:
            failures.append("fixed")

        for n in range(args.first, args.first + args.runs):
            rng = random.Random(f"{seed}-{n}")
            errors, facts = run_once(args, layout, checker, service, snapshot, prepared_ids, calibration, rng,
                                     f"run {n}")
            key = f"{facts['kind']} killed in {facts['phase']}"
            tally[key] = tally.get(key, 0) + 1
            if facts.get("leftovers"):
                key = f"{facts['kind']} left {' and '.join(facts['leftovers'])} beside the folder ({facts['after_kill']})"
                tally[key] = tally.get(key, 0) + 1
            status = "FAIL" if errors else "ok"
            print(f"run {n}: {status} {facts['kind']} aim {facts['aim']} phase {facts['phase']} "
                  f"folder after kill {facts['after_kill']}" + (" (started again)" if facts.get("restarted") else "") +
                  (f" leftovers {facts['leftovers']}" if facts.get("leftovers") else "") +
                  (f"; restart killed in {facts['second_kill']}" if "second_kill" in facts else ""),
                  flush=True)
            for e in errors:
                print("  " + e, flush=True)
            if errors:
                failures.append(n)
                if args.keep:
                    shutil.copytree(layout.root, work / f"failed-{n}", symlinks=True, ignore=shutil.ignore_patterns("*.sock"))
    finally:
        if service:
            service.stop()
        if args.keep:
            print(f"work folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)

    took = time.monotonic() - began
    print("kill points:")
    for key in sorted(tally):
        print(f"  {key}: {tally[key]}")
    print(f"{args.runs} runs, {len(failures)} failed{(' ' + str(failures)) if failures else ''}, "
          f"seed {seed}, {took:.1f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
