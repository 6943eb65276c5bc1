#!/usr/bin/env python3
"""The application socket of the real launcher answers while its desktop module is still loading.

    python3 desktop_module_e2e.py <orvane>

The program opens its desktop shell (GTK, WebKitGTK and the rest) from "orvane-desktop.so" in
its own folder once the socket is up. A copy of the program here has a named pipe in that
place: opening the module blocks until this test feeds the pipe, so the shell is still loading
for exactly as long as the test wants, with no timing involved. Meanwhile a ping and a hello
must be answered, with none of the libraries the program opens on first use (HTTP, archives,
secret store, GIO, Xlib, the Brotli decoder) loaded yet. The crypto library's configuration file is a named pipe
as well: the ping must be answered while nobody feeds it, so nothing before the socket's first
answer waits for the crypto library to start; it starts once the socket answers (the device id
the hello answers is made with it), and the test then feeds it. Then the module's pipe gives
an empty file, which is no module: the start must end with status 1 and a clear "launcher
failed to start" line naming the module.
"""

import errno
import os
import shutil
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
sys.path.insert(0, os.path.join(here, "..", "..", "tools"))
from orvane_link_client import LinkClient  # noqa: E402
from orvane_sandbox import Sandbox, end_launcher, start_launcher  # noqa: E402

MODULE = "orvane-desktop.so"


def open_writer_when_read(fifo, proc, timeout=60):
    """The pipe's write end, opened once the program has the pipe open for reading (it is then
    inside its module load); None when the program ends first or the time runs out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO:  # ENXIO: no reader yet
                raise
        time.sleep(0.01)
    return None


# Opened on their first use, never at start-up (platform/libraries.h).
OPENED_ON_USE = ("libcurl.so", "libarchive.so", "libsecret-1.so", "libgio-2.0.so", "libX11.so", "libbrotlidec.so")


def opened_on_use_loaded(pid):
    """The files of OPENED_ON_USE that process `pid` has mapped."""
    with open(f"/proc/{pid}/maps") as maps:
        files = {line.split()[-1] for line in maps if "/" in line}
    return sorted(f for f in files if os.path.basename(f).startswith(OPENED_ON_USE))


def main():
    if len(sys.argv) != 2:
        print("usage: desktop_module_e2e.py <orvane>", file=sys.stderr)
        return 2
    failures = []

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            failures.append(what)

    sandbox = Sandbox(prefix="orvane-module-")
    program_dir = os.path.join(sandbox.root, "program")
    os.makedirs(program_dir)
    program = os.path.join(program_dir, "orvane")
    shutil.copy2(os.path.abspath(sys.argv[1]), program)
    fifo = os.path.join(program_dir, MODULE)
    os.mkfifo(fifo, 0o600)
    crypto_config = os.path.join(sandbox.root, "openssl.cnf")
    os.mkfifo(crypto_config, 0o600)
    output_path = os.path.join(sandbox.root, "output.log")
    proc = None
    try:
        with open(output_path, "wb") as output:
            proc = start_launcher(program, dict(sandbox.env, OPENSSL_CONF=crypto_config), output, ["--background"])
            writer = open_writer_when_read(fifo, proc)
            if writer is None:
                # Still waiting for the crypto library's configuration: it started before the socket.
                waits = open_writer_when_read(crypto_config, proc, timeout=1)
                check(waits is None, "nothing on the way to the socket starts the crypto library")
                if waits is not None:
                    os.close(waits)
            check(writer is not None, "the program opens its desktop module after start-up")
            if writer is None:
                return 1
            try:
                with LinkClient(sandbox.socket, timeout=20) as link:
                    pong = link.request("ping")
                    check(pong.get("ok") is True, f"a ping is answered while the module loads and the crypto "
                          f"library has not started ({pong})")
                    loaded = opened_on_use_loaded(proc.pid)
                    check(not loaded, f"none of the libraries opened on first use is loaded when the socket "
                          f"first answers ({loaded})")
                    # The device id the hello answers is made with the crypto library, which reads
                    # its configuration as it starts: here an empty file, its own defaults.
                    link.send({"id": "hello", "type": "hello", "app": "kestro"})
                    config_writer = open_writer_when_read(crypto_config, proc)
                    check(config_writer is not None, "the crypto library starts once the socket answers")
                    if config_writer is not None:
                        os.close(config_writer)
                    hello = link.wait_answer("hello")
                    payload = hello.get("payload") or {}
                    check(hello.get("ok") is True and str(payload.get("deviceId", "")).startswith("dev_"),
                          f"a hello is answered with the device id while the module loads ({hello})")
                check(proc.poll() is None, "the program still waits for its module")
            finally:
                os.close(writer)  # the module file ends here, empty
            try:
                status = proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                status = None
            check(status == 1, f"a module that cannot be opened ends the start with status 1 (got {status})")
        with open(output_path, errors="replace") as f:
            printed = f.read()
        check(f"launcher failed to start: E-SYS-003: open module {fifo}" in printed,
              f"the error names the module ({printed.strip()[-300:]!r})")
        check(f"open module {fifo}" in sandbox.log_text(), "the error is in the log")
    finally:
        if proc:
            end_launcher(proc)
        sandbox.remove()
    print("FAILED: " + "; ".join(failures) if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
