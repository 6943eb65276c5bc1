#!/bin/sh
# Restarts the shell probe once under a virtual display and expects the new process to exit
# with code 7 (see restart_check in shell_probe.cpp): run_restart_check.sh <shell_probe>.
# Exits 77 (skipped) without xvfb-run.
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "SKIP: xvfb-run is not installed (package xvfb)"
  exit 77
fi
xvfb-run -a "$1" --restart-check
code=$?
if [ "$code" -ne 7 ]; then
  echo "restart check failed: exit code $code (6: a descriptor survived the restart; 3-5: the restart did not happen)"
  exit 1
fi
echo "restarted with the same arguments, no inherited descriptors, exit code 7"
