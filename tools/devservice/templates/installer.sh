#!/bin/sh
# Installer of @APP_NAME@ @VERSION@ from the development release tree.
#
# Arguments, in one word or several (they are split at blanks): --silent or /S for an
# unattended run, --repair to repair an installed copy. The application goes to the folder
# @APP_ID@ under $ORVANE_DEMO_INSTALL_ROOT (default /opt), its manifest to
# @APP_ID@.json under $ORVANE_PROGRAMDATA_DIR/apps (default /var/lib/orvane/apps).
# Exit status: 0 installed, 2 unknown argument, 1 any other failure.
set -eu
set -f

app_id='@APP_ID@'
app_name='@APP_NAME@'
version='@VERSION@'
channel='@CHANNEL@'

mode=install
silent=0
for arg in $*; do
  case $arg in
    --silent|/S) silent=1 ;;
    --repair) mode=repair ;;
    *) echo "$app_id installer: unknown argument: $arg" >&2; exit 2 ;;
  esac
done

root=${ORVANE_DEMO_INSTALL_ROOT:-/opt}
data=${ORVANE_PROGRAMDATA_DIR:-/var/lib/orvane}
dir=$root/$app_id
apps=$data/apps

# A JSON string for a path (quote and backslash escaped).
json_string() {
  printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g')"
}
# A word for sh in single quotes.
sh_quote() {
  printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

[ "$silent" = 1 ] || echo "$app_id installer: ${mode}ing $version into $dir"

mkdir -p "$dir/bin" "$apps"
tmp=$dir/.install-$$
manifest_tmp=$apps/.$app_id.json.tmp-$$
trap 'rm -f "$tmp" "$manifest_tmp"' EXIT

base64 -d > "$tmp" <<'PAYLOAD'
@PROGRAM_BASE64@
PAYLOAD
chmod 755 "$tmp"
mv -f "$tmp" "$dir/bin/$app_id"

printf '%s\n' "$version" > "$tmp"
mv -f "$tmp" "$dir/VERSION"

{
  echo '#!/bin/sh'
  echo "# Uninstaller of $app_name. Arguments (--silent, /S) are accepted; nothing is asked."
  echo 'set -eu'
  echo "rm -f -- $(sh_quote "$apps/$app_id.json")"
  echo "rm -rf -- $(sh_quote "$dir")"
} > "$tmp"
chmod 755 "$tmp"
mv -f "$tmp" "$dir/uninstall"

installed_at=$(date -u +%Y-%m-%dT%H:%M:%SZ)
cat > "$manifest_tmp" <<MANIFEST
{
  "id": $(json_string "$app_id"),
  "name": $(json_string "$app_name"),
  "version": $(json_string "$version"),
  "exe": $(json_string "$dir/bin/$app_id"),
  "icon": null,
  "installedAt": "$installed_at",
  "installDir": $(json_string "$dir"),
  "channel": $(json_string "$channel"),
  "requiresClose": true,
  "singleInstance": false,
  "uninstall": {
    "exe": $(json_string "$dir/uninstall"),
    "args": "--silent"
  },
  "plugins": []
}
MANIFEST
mv -f "$manifest_tmp" "$apps/$app_id.json"

[ "$silent" = 1 ] || echo "$app_id installer: $version ${mode}ed"
exit 0
