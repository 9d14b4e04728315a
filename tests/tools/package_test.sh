#!/usr/bin/env bash
# Builds the Debian package from a build folder, checks its dependencies and
# contents, extracts it into a throwaway root and runs the program from
# there: --version, and a send into an outbox.
#
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
# The test may run before any other has made the shared temporary folder.
mkdir -p "$build/test-tmp"
work=$(mktemp -d "$build/test-tmp/package-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
deb=$(ls "$work"/pkg/*.deb)
echo "package: $(basename "$deb")"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dep in libqt6widgets6 libgmime-3.0 libcurl fonts-ipafont-gothic; do
  case "$depends" in *"$dep"*) ;; *) fail "Depends lacks $dep" ;; esac
done

dpkg -x "$deb" "$work/root"
root=$work/root
for f in usr/bin/tavrin usr/share/applications/tavrin.desktop \
         usr/share/icons/hicolor/32x32/apps/tavrin.png \
         usr/lib/systemd/user/tavrin-flush.service \
         usr/lib/systemd/user/tavrin-flush.path \
         usr/lib/systemd/user/tavrin-flush.timer; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
ls "$root"/usr/share/man/man1/tavrin.1* >/dev/null 2>&1 || fail "missing tavrin(1)"

version=$("$root/usr/bin/tavrin" --version)
[ "$version" = "tavrin 1.01" ] || fail "--version printed '$version'"

home=$work/home
mkdir -p "$home"
printf 'TO: taro@example.jp\nSUB: パッケージ\n本文\n' >"$work/mail.txt"
status=0
env -i PATH=/usr/bin:/bin HOME="$home" LANG=C.UTF-8 \
  "$root/usr/bin/tavrin" "$work/mail.txt" || status=$?
[ "$status" -eq 0 ] || fail "send exited with $status"
count=$(ls "$home/.local/share/tavrin/outbox/new" | wc -l)
[ "$count" -eq 1 ] || fail "$count messages in the outbox, expected 1"
grep -q '^To: taro@example.jp' "$home"/.local/share/tavrin/outbox/new/* ||
  fail "delivered message lacks its To header"
echo "1 passed, 0 failed"
