#!/usr/bin/env bash
# Runs a test program as an unprivileged user (uid and gid 65534) when the
# suite runs as root, so that what a user without root meets is tested on a
# root machine too: the tmpfs fault cases then mount in a user and mount
# namespace of their own.
#
#   run_unprivileged.sh BUILD_DIR PROGRAM [ARGUMENT...]
#
# Exits 77 (skipped) when not run as root, where the ordinary run of the
# program is the unprivileged one already, and when uid 65534 cannot reach
# the program (a folder above the build folder is closed to others).
set -euo pipefail
build=$1
shift
if [[ $(id -u) -ne 0 ]]; then
  echo "not root: the ordinary run of $1 is the unprivileged one"
  exit 77
fi
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if ! "${as_nobody[@]}" test -x "$1"; then
  echo "uid 65534 cannot run $1 (a folder above it is closed to others)"
  exit 77
fi
# The tests make their folders under the build folder's test-tmp.
mkdir -p "$build/test-tmp"
chmod 1777 "$build/test-tmp"
exec "${as_nobody[@]}" "$@"
