#!/bin/sh
# The interface's build step depends on the interface's sources and the files at the top of ui/,
# never on what npm installs: an npm install (a different file time anywhere in node_modules)
# must not make a build with no change rebuild the interface and relink the program.
#   ui_inputs_test.sh <build folder> <ui folder>
set -eu
build=$1
ui=$2
stamp=config/ui-build.stamp
inputs=$(ninja -C "$build" -t inputs "$stamp") || { echo "FAIL: ninja cannot list the inputs of $stamp"; exit 1; }
status=0
if printf '%s\n' "$inputs" | grep -F "$ui/node_modules/"; then
  echo "FAIL: the interface's build depends on the installed packages above"
  status=1
fi
if printf '%s\n' "$inputs" | grep -F "$ui/dist/"; then
  echo "FAIL: the interface's build depends on its own output above"
  status=1
fi
printf '%s\n' "$inputs" | grep -qF "$ui/src/" || { echo "FAIL: the interface's sources are not inputs"; status=1; }
printf '%s\n' "$inputs" | grep -qxF "$ui/package-lock.json" || { echo "FAIL: package-lock.json is not an input"; status=1; }
exit $status
