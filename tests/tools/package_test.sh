#!/usr/bin/env bash
# Builds the Debian packages from a build folder: "tavrin", the program
# without any desktop library, and "tavrin-window", its window library.
# Runs lintian on both (no error or warning allowed), checks their
# dependencies and contents, extracts the program's package alone into a
# throwaway root and runs it from there (--version, a send into an outbox,
# settings mode without the window package), then adds the window package
# and checks the program finds its library there.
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
core=$work/pkg/tavrin_1.01_amd64.deb
window=$work/pkg/tavrin-window_1.01_amd64.deb
[ -f "$core" ] || fail "no $(basename "$core"): $(ls "$work/pkg")"
[ -f "$window" ] || fail "no $(basename "$window"): $(ls "$work/pkg")"

command -v lintian >/dev/null || fail "lintian is not installed"
for deb in "$core" "$window"; do
  echo "lintian $(basename "$deb")"
  lintian --fail-on error,warning "$deb" 2>/dev/null | tee "$work/lintian.log" ||
    fail "lintian found errors or warnings in $(basename "$deb")"
  ! grep -q '^[EW]: ' "$work/lintian.log" || fail "lintian: $(basename "$deb")"
done

field() { dpkg-deb -f "$1" "$2"; }
has() { case "$1" in *"$2"*) ;; *) fail "$3 lacks $2: $1" ;; esac; }
# Package names of a relation field, one a line.
names() { printf '%s\n' "$1" | tr ',|' '\n\n' | awk '{print $1}'; }
lacks() { ! names "$1" | grep -Eq "$2" || fail "$3 has $2: $1"; }

depends=$(field "$core" Depends)
echo "tavrin Depends: $depends"
for dep in libgmime-3.0 libgnutls30 libgsasl; do
  has "$depends" "$dep" "tavrin Depends"
done
# SMTP is our own client: libcurl is no longer needed.
lacks "$depends" '^libcurl' "tavrin Depends"
lacks "$depends" \
  '^(libqt|libx11|libxcb|libgl1|libglx|libegl|libopengl|libfontconfig|libfreetype|libicu|libxkbcommon|fonts-)' \
  "tavrin Depends"
has "$(field "$core" Recommends)" tavrin-window "tavrin Recommends"

depends=$(field "$window" Depends)
echo "tavrin-window Depends: $depends"
for dep in "tavrin (= 1.01)" libqt6widgets6 fonts-ipafont-gothic \
           libfontconfig1; do
  has "$depends" "$dep" "tavrin-window Depends"
done
# Qt's own Japanese texts for the buttons of the boxes and the file dialog.
has "$(field "$window" Recommends)" qt6-translations-l10n \
  "tavrin-window Recommends"

contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./||'; }
contents "$core" >"$work/core.list"
contents "$window" >"$work/window.list"
for f in usr/bin/tavrin usr/share/man/man1/tavrin.1.gz \
         usr/share/doc/tavrin/copyright usr/share/doc/tavrin/changelog.gz \
         usr/lib/systemd/user/tavrin-flush.service \
         usr/lib/systemd/user/tavrin-flush.path \
         usr/lib/systemd/user/tavrin-flush.timer; do
  grep -qxF "$f" "$work/core.list" || fail "tavrin lacks /$f"
done
for f in usr/lib/tavrin/window/libtavrin-qt.so \
         usr/share/applications/tavrin.desktop \
         usr/share/icons/hicolor/32x32/apps/tavrin.png \
         usr/share/doc/tavrin-window/copyright; do
  grep -qxF "$f" "$work/window.list" || fail "tavrin-window lacks /$f"
done
! grep -Eq 'libtavrin-qt|\.desktop$|\.png$' "$work/core.list" ||
  fail "tavrin carries the window's files"

# The program's package alone, as on a server without a desktop.
root=$work/root
dpkg -x "$core" "$root"
program=$root/usr/bin/tavrin
! readelf -d "$program" | grep NEEDED |
  grep -Eq '\[lib(Qt|X|xcb|GL|EGL|OpenGL|icu|fontconfig|freetype)' ||
  fail "/usr/bin/tavrin links a desktop library"

version=$("$program" --version)
[ "$version" = "tavrin 1.01" ] || fail "--version printed '$version'"

home=$work/home
mkdir -p "$home"
run() {  # ENV... -- ARGS...: runs the extracted program in a bare environment
  local env=()
  while [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  env -i PATH=/usr/bin:/bin HOME="$home" LANG=C.UTF-8 "${env[@]}" \
    "$program" "$@"
}
printf 'TO: taro@example.jp\nSUB: パッケージ\n本文\n' >"$work/mail.txt"
status=0
run -- "$work/mail.txt" || status=$?
[ "$status" -eq 0 ] || fail "send exited with $status"
count=$(ls "$home/.local/share/tavrin/outbox/new" | wc -l)
[ "$count" -eq 1 ] || fail "$count messages in the outbox, expected 1"
grep -q '^To: taro@example.jp' "$home"/.local/share/tavrin/outbox/new/* ||
  fail "delivered message lacks its To header"

status=0
err=$(run QT_QPA_PLATFORM=offscreen -- 2>&1) || status=$?
[ "$status" -eq 78 ] || fail "settings mode without the window exited $status"
expected="Tavrin: 設定画面を表示できません: 画面のライブラリがありません: $root/usr/lib/tavrin/window/libtavrin-qt.so"
[ "$err" = "$expected" ] || fail "settings mode without the window said '$err'"

# With the window package, the program finds its library in the
# installation; offscreen, the library's own probe then finds no display.
dpkg -x "$window" "$root"
status=0
err=$(run QT_QPA_PLATFORM=offscreen -- 2>&1) || status=$?
[ "$status" -eq 78 ] || fail "settings mode with the window exited $status"
expected="Tavrin: 設定画面を表示できません: ディスプレイに接続できません。"
[ "$err" = "$expected" ] || fail "settings mode with the window said '$err'"
echo "1 passed, 0 failed"
