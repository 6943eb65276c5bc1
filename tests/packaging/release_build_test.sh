#!/bin/sh
# Checks that a build made the way a packager makes it (plain CMake, Release, no preset) trusts
# nothing from the environment: no development signing key, no extra certificate file, no
# web-view automation, no remote inspector of the web engine (which any local user
# could reach).
#   release_build_test.sh self <probe>
#     This build is such a build (both development options off): its own probe must trust nothing.
#   release_build_test.sh build <source folder> <work folder> <development build's probe>
#     From a development build (both options on): configures and builds a plain Release build in
#     <work folder> and checks its probe; the development build's probe, given the same
#     environment, must trust both, so the check cannot pass by accident.
set -eu
mode=$1
shift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ca="$work/dev-ca.pem"
: >"$ca"
export ORVANE_DEV_SIGNING_KEY="dev-1:jFUbgsZOYLl5Z3J95zFTO3RjjOJol4Hqckck3GFxZ/c="
export ORVANE_CA_FILE="$ca"
export WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:9"

status=0
check_release() {
  release=$("$1")
  echo "release build:     $release"
  [ "$release" = "dev_trust=0 keys=prod-1 ca_file=none automation=0 inspector=none" ] ||
    { echo "FAIL: the release build trusts its environment"; status=1; }
}

case $mode in
self)
  check_release "$1"
  ;;
build)
  src=$1
  build=$2
  dev_probe=$3
  launcher=""
  if command -v ccache >/dev/null 2>&1; then
    launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
  fi
  # shellcheck disable=SC2086
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release $launcher >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
  cmake --build "$build" --target orvane-trust-probe -j 2
  check_release "$build/tests/packaging/orvane-trust-probe"
  development=$("$dev_probe")
  echo "development build: $development"
  [ "$development" = "dev_trust=1 keys=prod-1,dev-1 ca_file=$ca automation=1 inspector=127.0.0.1:9" ] ||
    { echo "FAIL: the development build does not take the environment's key and certificate"; status=1; }
  ;;
*)
  echo "usage: release_build_test.sh self <probe> | build <source> <work> <development probe>" >&2
  exit 2
  ;;
esac
exit $status
