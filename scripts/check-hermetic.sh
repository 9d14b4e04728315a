#!/usr/bin/env bash
# Runs the tests labelled "hermetic" the way a package build meets them: as
# an unprivileged user (uid 65534), in a network namespace of their own
# whose loopback is down (no test server can listen, nothing can be
# reached), with no display, with the servers, relays and X programs that
# other tests use made unrunnable, and with no font but IPA Gothic, the
# build dependency. A hermetic test that needs any of them fails here.
#
#   check-hermetic.sh BUILD_DIR [CTEST_ARGUMENT...]
#
# Needs root (the namespaces and the bind mounts); exits 77 (skipped)
# without it, and when uid 65534 cannot reach the build folder.
set -euo pipefail
build=$(cd "$1" && pwd)
shift
if [[ $(id -u) -ne 0 ]]; then
  echo "not root: no namespaces and bind mounts to hide the servers with"
  exit 77
fi
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if ! "${as_nobody[@]}" test -r "$build/CTestTestfile.cmake"; then
  echo "uid 65534 cannot read $build (a folder above it is closed to others)"
  exit 77
fi
mkdir -p "$build/test-tmp" "$build/Testing/Temporary"
chmod 1777 "$build/test-tmp"
# CTest keeps its log and the tests' costs there.
chown -R 65534:65534 "$build/Testing/Temporary"

# What a hermetic test must not need, each replaced by /dev/null (not
# executable) or an empty folder inside the new mount namespace.
hidden=(
  /usr/bin/msmtp /usr/sbin/smtp-sink /usr/sbin/sendmail /usr/bin/Xvfb
  /usr/bin/openbox /usr/bin/xdotool /usr/bin/curl
  /usr/lib/python3/dist-packages/aiosmtpd
)
inner=$(
  cat <<'EOF'
set -euo pipefail
for path in "$@"; do
  if [[ -d $path ]]; then
    mount -t tmpfs -o ro,size=4k none "$path"
  elif [[ -e $path ]]; then
    mount --bind /dev/null "$path"
  fi
done
ipa=/usr/share/fonts/opentype/ipafont-gothic
if [[ -d $ipa ]]; then
  keep=$(mktemp -d)
  mount -t tmpfs -o size=64m none "$keep"
  cp -a "$ipa" "$keep/"
  mount -t tmpfs -o size=64m,mode=755 none /usr/share/fonts
  mkdir -p /usr/share/fonts/opentype
  cp -a "$keep/ipafont-gothic" /usr/share/fonts/opentype/
  umount "$keep"
  rmdir "$keep"
fi
if [[ -d /var/cache/fontconfig ]]; then
  mount -t tmpfs -o size=16m,mode=755 none /var/cache/fontconfig
fi
EOF
)
ctest_cmd=(ctest --test-dir "$build" -L hermetic --output-on-failure "$@")
exec unshare --mount --net --propagation private bash -c "
$inner
exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XAUTHORITY \
  HOME=/nonexistent ${as_nobody[*]} $(printf '%q ' "${ctest_cmd[@]}")
" bash "${hidden[@]}"
