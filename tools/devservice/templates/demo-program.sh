#!/bin/sh
# Stand-in of the demo program (tools/demoapp) for a release tree served without --demo-dir.
# Started as "<program> --from-launcher [arguments...]", it appends a start line to the file
# named by ORVANE_DEMOAPP_RECORD, runs until SIGTERM or SIGINT, then appends an exit line:
#   {"event":"start","pid":N,"exe":"...","cwd":"...","args":[...]}
#   {"event":"exit","pid":N,"reason":"SIGTERM"}
# Being a script, its /proc/<pid>/exe is the shell, so process checks by program path do not
# see it; build tools/demoapp and start the service with --demo-dir for those.
record=${ORVANE_DEMOAPP_RECORD:-}

json_string() {
  printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/	/\\t/g')"
}
put() {
  [ -z "$record" ] || printf '%s\n' "$1" >> "$record"
}

args=
for arg in "$@"; do
  args="$args${args:+,}$(json_string "$arg")"
done
put "{\"event\":\"start\",\"pid\":$$,\"exe\":$(json_string "$(readlink -f "$0")"),\"cwd\":$(json_string "$PWD"),\"args\":[$args]}"

sleeper=
stop() {
  [ -z "$sleeper" ] || kill "$sleeper" 2>/dev/null
  put "{\"event\":\"exit\",\"pid\":$$,\"reason\":\"$1\"}"
  exit 0
}
trap 'stop SIGTERM' TERM
trap 'stop SIGINT' INT
while :; do
  sleep 1 &
  sleeper=$!
  wait "$sleeper"
done
