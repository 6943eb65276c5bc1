#!/bin/sh
# Runs one tray end-to-end test under a virtual display (the test puts itself on a private
# session bus): run_tray_e2e.sh <test script> <orvane> <output folder>. Exits 77 (skipped) when
# a tool it needs is missing (the script checks its own further tools).
set -u
for tool in WebKitWebDriver xvfb-run dbus-run-session python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (packages webkit2gtk-driver, xvfb, dbus, python3)"
    exit 77
  fi
done
here=$(dirname "$0")
exec xvfb-run -a -s "-screen 0 1920x1080x24" python3 "$here/$1" "$2" "$3"
