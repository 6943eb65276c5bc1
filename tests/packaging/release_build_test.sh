#!/bin/sh
# Builds the project the way a packager would (plain CMake, Release, no preset) and checks that
# the result trusts nothing from the environment: no development signing key, no extra
# certificate file, no web-view automation, no remote inspector of the web engine (which any
# local user could reach). The development build's probe, given the same environment, must
# take them, so the check cannot pass by accident.
#   release_build_test.sh <source folder> <work folder> <development build's probe>
set -eu
src=$1
work=$2
dev_probe=$3
launcher=""
if command -v ccache >/dev/null 2>&1; then
  launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
fi
# shellcheck disable=SC2086
cmake -S "$src" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release $launcher >"$work.configure.log" 2>&1 ||
  { cat "$work.configure.log"; exit 1; }
cmake --build "$work" --target orvane-trust-probe -j 2

ca="$work/dev-ca.pem"
: >"$ca"
export ORVANE_DEV_SIGNING_KEY="dev-1:jFUbgsZOYLl5Z3J95zFTO3RjjOJol4Hqckck3GFxZ/c="
export ORVANE_CA_FILE="$ca"
export WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:9"

status=0
release=$("$work/tests/packaging/orvane-trust-probe")
echo "release build:     $release"
[ "$release" = "dev_trust=0 keys=prod-1 ca_file=none automation=0 inspector=none" ] || { echo "FAIL: the release build trusts its environment"; status=1; }

development=$("$dev_probe")
echo "development build: $development"
[ "$development" = "dev_trust=1 keys=prod-1,dev-1 ca_file=$ca automation=1 inspector=127.0.0.1:9" ] ||
  { echo "FAIL: the development build does not take the environment's key and certificate"; status=1; }
exit $status
