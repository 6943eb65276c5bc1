#!/usr/bin/env python3
"""The shipped program's two system-component modes, run as processes in a throw-away home.

The built-in catalogue carries no vendor addresses or digests yet, so the command-line mode must
stop before any request with a clear error; the helper mode is checked on its argument and file
handling (no components, an unknown one, bad arguments).
"""
import argparse
import os
import subprocess
import sys
import tempfile


def run(program, args, env):
    return subprocess.run([program] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=120)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    opts = parser.parse_args()
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)

    with tempfile.TemporaryDirectory() as home:
        local = os.path.join(home, "local")
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "ORVANE_LOCAL_DIR": local,
               "ORVANE_PROGRAMDATA_DIR": os.path.join(home, "machine"), "TMPDIR": home, "LANG": "C.UTF-8"}
        src = os.path.join(home, "src")
        os.makedirs(src)
        job = "0123456789abcdef0123456789abcdef"
        result = os.path.join(local, "prereq", "result-%s.jsonl" % job)

        r = run(opts.program, ["--install-prereqs", "--src", src], env)
        check(r.returncode == 2, "helper without a job id ends with 2 (got %d)" % r.returncode)

        r = run(opts.program, ["--prereq-cli", "--install-prereqs", "--src", src, "--job", job], env)
        check(r.returncode == 0, "helper with no components ends with 0 (got %d)" % r.returncode)
        check(os.path.isfile(result) and os.path.getsize(result) == 0, "an empty result file is left")
        check(not [n for n in os.listdir(home) if n.startswith("orvane-prereq-")], "the staging folder is removed")
        os.remove(result)

        r = run(opts.program, ["--install-prereqs", "--src", src, "--job", job, "vc14-x64", "no-such-component"], env)
        check(r.returncode == 1, "helper with a missing file and an unknown id ends with 1 (got %d)" % r.returncode)
        with open(result) as f:
            check(f.read() == '{"id":"vc14-x64","status":"missing","code":-1}\n', "one result line, missing")

        progress = os.path.join(home, "progress.txt")
        r = run(opts.program, ["--prereq-cli", "--progress", progress], env)
        check(r.returncode == 2, "the command line stops with 2 (got %d)" % r.returncode)
        check(r.stdout == b"", "the command line writes nothing to standard output")
        with open(progress) as f:
            lines = f.read().splitlines()
        check(len(lines) == 2 and lines[0].startswith("plan|"), "plan line first: %r" % lines)
        check(lines[-1].startswith("result|2|E-PRQ-001|vc14-x64: unpublished:")
              or lines[-1].startswith("result|2|E-UPD-011|not enough disk space"),
              "refused before any download: %r" % lines[-1])

        # A named pipe nobody reads, and a link, as the progress file: the mode neither waits
        # nor writes through the link.
        fifo = os.path.join(home, "progress.fifo")
        os.mkfifo(fifo, 0o600)
        try:
            r = run(opts.program, ["--prereq-cli", "--progress", fifo], env)
            check(r.returncode == 2, "a pipe as the progress file: the mode ends with 2 (got %d)" % r.returncode)
        except subprocess.TimeoutExpired:
            check(False, "a pipe as the progress file: the mode hangs")
        target = os.path.join(home, "target.txt")
        open(target, "w").close()
        os.symlink(target, os.path.join(home, "link.txt"))
        r = run(opts.program, ["--prereq-cli", "--progress", os.path.join(home, "link.txt")], env)
        check(r.returncode == 2 and os.path.getsize(target) == 0, "a link as the progress file is not followed")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
