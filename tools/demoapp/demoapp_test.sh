#!/bin/sh
# Starts the demo program as the launcher would, checks the start line of its record, stops it
# with each of its two signals and checks the exit line. Usage: demoapp_test.sh PROGRAM
set -u
prog=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

fail() {
  echo "demoapp_test: $*" >&2
  [ -f "$dir/record" ] && sed 's/^/  record: /' "$dir/record" >&2
  exit 1
}

for sig in TERM INT; do
  rm -f "$dir/record"
  mkdir -p "$dir/work"
  (cd "$dir/work" && exec env -u DISPLAY ORVANE_DEMOAPP_RECORD="$dir/record" \
    "$prog" --from-launcher "two words" 'q"b\s' '') &
  pid=$!

  tries=0
  until [ -s "$dir/record" ]; do
    tries=$((tries + 1))
    [ "$tries" -le 200 ] || fail "no start line after SIG$sig start"
    sleep 0.05
  done
  grep -q "^{\"event\":\"start\",\"pid\":$pid,\"exe\":\"[^\"]*\",\"cwd\":\"$dir/work\"," "$dir/record" \
    || fail "start line lacks pid $pid or working folder"
  grep -qF ',"args":["--from-launcher","two words","q\"b\\s",""]}' "$dir/record" \
    || fail "start line lacks the arguments as given"

  kill -"$sig" "$pid"
  wait "$pid"
  status=$?
  [ "$status" -eq 0 ] || fail "exit status $status after SIG$sig"
  grep -qx "{\"event\":\"exit\",\"pid\":$pid,\"reason\":\"SIG$sig\"}" "$dir/record" \
    || fail "no exit line for SIG$sig"
done
echo "demoapp_test: ok"
