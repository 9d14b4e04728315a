#!/usr/bin/env bash
# The Debian packages as a maintainer builds them and a user installs them:
#
# - dpkg-buildpackage -us -uc -b in a clean copy of the source tree (what
#   git would commit), which builds "tavrin" and "tavrin-window", runs the
#   hermetic tests (dh_auto_test) and dh_missing;
# - every compile line with the hardening flags, hardening-check on the
#   program and the window library, lintian --pedantic with no tag left;
# - the packages' fields and contents;
# - the hermetic tests of that build once more, out of reach of any server,
#   display or root (scripts/check-hermetic.sh);
# - as root: the program's package alone installed with apt, a mail sent by
#   an unprivileged user from the installed files (the example profile, and
#   SMTP with STARTTLS to the test server, the password in a file of mode
#   0600), its manual pages, completion and user units; then the window
#   package; then both purged, leaving nothing behind.
#
#   package_test.sh SOURCE_DIR BUILD_DIR
#
# Exits 77 (skipped) after the build checks when not run as root.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$2
mkdir -p "$build/test-tmp"
work=$(mktemp -d "$build/test-tmp/package-XXXXXX")
installed=()
server_pid=
cleanup() {
  [[ -z $server_pid ]] || kill "$server_pid" 2>/dev/null || true
  if ((${#installed[@]})); then
    apt-get -q -y -o DPkg::Lock::Timeout=600 purge "${installed[@]}" \
      >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)

# ---- The build, from a clean tree.
src=$work/src
mkdir -p "$src"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
    (cd "$source_dir" && tar --null -T - -cf -) | tar -xf - -C "$src"
else
  tar -C "$source_dir" --exclude='./build*' --exclude='./obj-*' -cf - . |
    tar -xf - -C "$src"
fi
jobs=$(nproc)
((jobs <= 6)) || jobs=6
echo "dpkg-buildpackage -us -uc -b (parallel=$jobs)"
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs" \
  dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 ||
  { tail -n 60 "$work/build.log" >&2; fail "dpkg-buildpackage failed"; }
core=$work/tavrin_${version}_${arch}.deb
window=$work/tavrin-window_${version}_${arch}.deb
[[ -f $core && -f $window ]] || fail "packages missing: $(ls "$work")"
grep -q '^   dh_missing' "$work/build.log" || fail "dh_missing did not run"
summary=$(grep -E '^[0-9]+% tests passed, 0 tests failed out of [0-9]+' \
  "$work/build.log") || fail "dh_auto_test ran no passing tests"
echo "dh_auto_test: $summary"
grep -q '^/usr/bin/ctest .*-L hermetic' "$work/build.log" ||
  fail "dh_auto_test did not select the label hermetic"

# ---- Hardening: the flags on every compile and link, then the binaries.
compiles=$(grep -E '^cd .*&& /usr/bin/c\+\+ .* -c ' "$work/build.log" || true)
[[ -n $compiles ]] || fail "no compile lines in the build log"
for flag in -D_FORTIFY_SOURCE=2 -fstack-protector-strong -O2; do
  ! grep -v -e "$flag" <<<"$compiles" | grep -q . ||
    fail "a compile without $flag: $(grep -v -e "$flag" <<<"$compiles" | head -n 1)"
done
links=$(grep -E '^/usr/bin/c\+\+ .* -o (\.\./)*(tavrin|libtavrin-qt\.so) ' \
  "$work/build.log" || true)
[[ $(wc -l <<<"$links") -ge 2 ]] || fail "no link lines of the program and library"
! grep -v -e '-Wl,-z,now' <<<"$links" | grep -q . || fail "a link without -z now"
extracted=$work/extracted
dpkg -x "$core" "$extracted"
dpkg -x "$window" "$extracted"
# Control-flow protection is not among the flags of this dpkg-buildflags;
# the library has no call that fortify could check (its compile lines have
# the flag, checked above).
hardening-check --nocfprotection \
  "$extracted/usr/bin/tavrin" || fail "hardening-check: /usr/bin/tavrin"
hardening-check --nocfprotection --nofortify \
  "$extracted/usr/lib/tavrin/window/libtavrin-qt.so" ||
  fail "hardening-check: libtavrin-qt.so"

# ---- lintian: no tag at any level, pedantic ones included (overrides say
# why the two that are left are not faults).
echo "lintian --pedantic"
lintian --pedantic --fail-on error,warning,info,pedantic \
  "$work/tavrin_${version}_${arch}.changes" 2>/dev/null | tee "$work/lintian.log" ||
  fail "lintian found tags"
! grep -q '^[EWIP]: ' "$work/lintian.log" || fail "lintian found tags"

# ---- Fields and contents.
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
lacks "$depends" '^libcurl' "tavrin Depends"
lacks "$depends" \
  '^(libqt|libx11|libxcb|libgl1|libglx|libegl|libopengl|libfontconfig|libfreetype|libicu|libxkbcommon|fonts-)' \
  "tavrin Depends"
has "$(field "$core" Recommends)" tavrin-window "tavrin Recommends"
# The default transport needs no MTA: one is only suggested.
lacks "$(field "$core" Recommends)" 'mta|mail-transport-agent' "tavrin Recommends"
has "$(field "$core" Suggests)" "default-mta | mail-transport-agent" \
  "tavrin Suggests"

depends=$(field "$window" Depends)
echo "tavrin-window Depends: $depends"
for dep in "tavrin (= $version)" libqt6widgets6 fonts-ipafont-gothic \
           libfontconfig1; do
  has "$depends" "$dep" "tavrin-window Depends"
done
has "$(field "$window" Recommends)" qt6-translations-l10n \
  "tavrin-window Recommends"

contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./||'; }
contents "$core" >"$work/core.list"
contents "$window" >"$work/window.list"
for f in usr/bin/tavrin \
         usr/share/man/man1/tavrin.1.gz usr/share/man/man5/mailprofile.ini.5.gz \
         usr/share/man/ja/man1/tavrin.1.gz \
         usr/share/man/ja/man5/mailprofile.ini.5.gz \
         usr/share/bash-completion/completions/tavrin \
         usr/share/doc/tavrin/copyright usr/share/doc/tavrin/changelog.gz \
         usr/share/doc/tavrin/README.md.gz \
         usr/share/doc/tavrin/docs/settings_window.png \
         usr/share/doc/tavrin/examples/mailprofile.ini \
         usr/share/doc/tavrin/examples/hello.txt \
         usr/share/doc/tavrin/examples/sig.txt \
         usr/share/doc/tavrin/examples/contacts.vcf \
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
! grep -Eq 'libtavrin-qt|\.desktop$|^usr/share/icons/' "$work/core.list" ||
  fail "tavrin carries the window's files"
! readelf -d "$extracted/usr/bin/tavrin" | grep NEEDED |
  grep -Eq '\[lib(Qt|X|xcb|GL|EGL|OpenGL|icu|fontconfig|freetype)' ||
  fail "/usr/bin/tavrin links a desktop library"
cmp -s "$extracted/usr/share/doc/tavrin/copyright" "$source_dir/debian/copyright" ||
  fail "the installed copyright is not debian/copyright"

# ---- The hermetic tests of that build, with every server out of reach.
chmod 755 "$work"
status=0
bash "$source_dir/scripts/check-hermetic.sh" \
  "$src/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)" -j"$jobs" \
  >"$work/hermetic.log" 2>&1 || status=$?
case $status in
  0) echo "hermetic: $(grep -E 'tests passed' "$work/hermetic.log")" ;;
  77) echo "hermetic: skipped ($(head -n 1 "$work/hermetic.log"))" ;;
  *) tail -n 40 "$work/hermetic.log" >&2; fail "hermetic tests failed out of reach" ;;
esac

if [[ $(id -u) -ne 0 ]]; then
  echo "not root: the packages are not installed"
  exit 77
fi

# ---- Installed, as on a server without a desktop: the program's package
# alone. One package test at a time installs, whichever tree it runs from.
exec 9>/run/lock/tavrin-package-test.lock
flock -w 1800 9 || fail "another package test holds the lock"
for p in tavrin tavrin-window; do
  ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed' ||
    fail "$p is installed already; the test installs and purges its own"
done
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -q -y -o DPkg::Lock::Timeout=600 "$@"; }
installed=(tavrin)
apt_get install --no-install-recommends "$core" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get install tavrin failed"; }
dpkg -L tavrin >"$work/installed.list"

# Every user's systemd user manager starts the path and timer units.
for link in /etc/systemd/user/default.target.wants/tavrin-flush.path \
            /etc/systemd/user/timers.target.wants/tavrin-flush.timer; do
  [[ -L $link ]] || fail "$link was not made"
done

[[ $(/usr/bin/tavrin --version) == "tavrin $version" ]] ||
  fail "--version printed '$(/usr/bin/tavrin --version)'"

# The manual pages, in English and Japanese, found by man and clean.
for lang in C.UTF-8 ja_JP.UTF-8; do
  for page in tavrin mailprofile.ini; do
    path=$(LC_ALL=$lang man -w "$page")
    case $lang:$path in
      C.UTF-8:/usr/share/man/man?/"$page".?.gz) ;;
      ja_JP.UTF-8:/usr/share/man/ja/man?/"$page".?.gz) ;;
      ja_JP.UTF-8:/usr/share/man/man?/*)
        locale -a | grep -qi '^ja_JP\.utf-\?8$' &&
          fail "man -w $page under $lang found $path" ;;
      *) fail "man -w $page under $lang found $path" ;;
    esac
  done
done
for page in /usr/share/man/man1/tavrin.1.gz /usr/share/man/man5/mailprofile.ini.5.gz \
            /usr/share/man/ja/man1/tavrin.1.gz /usr/share/man/ja/man5/mailprofile.ini.5.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "man --warnings $page: $warnings"
done

# The completion is where bash-completion loads it by the command's name.
[[ $(bash -c 'source /usr/share/bash-completion/completions/tavrin &&
               complete -p tavrin') == "complete -F _tavrin tavrin" ]] ||
  fail "the completion does not register for tavrin"

# An unprivileged user with a home of their own.
home=$work/home
mkdir -p "$home"
chown 65534:65534 "$home"
as_user() {  # ENV... -- COMMAND...: runs as uid 65534 in a bare environment
  local env=()
  while [[ $1 != -- ]]; do env+=("$1"); shift; done
  shift
  env -i PATH=/usr/bin:/bin HOME="$home" LANG=C.UTF-8 "${env[@]}" \
    setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
}
[[ $(as_user -- tavrin --help | head -n 1) == "Usage: tavrin "* ]] ||
  fail "--help is not English under C.UTF-8"
[[ $(as_user LANG=ja_JP.UTF-8 -- tavrin --help | head -n 1) == "使い方: tavrin "* ]] ||
  fail "--help is not Japanese under ja_JP.UTF-8"

# The example profile, copied as it is, and the example mail file.
examples=/usr/share/doc/tavrin/examples
as_user -- mkdir -p "$home/.config/tavrin"
as_user -- cp "$examples/mailprofile.ini" "$home/.config/tavrin/"
status=0
err=$(as_user -- tavrin "$examples/hello.txt" /e 2>&1) || status=$?
[[ $status -eq 0 ]] || fail "the example send exited $status: $err"
count=$(ls "$home/.local/share/tavrin/outbox/new" | wc -l)
[[ $count -eq 2 ]] || fail "$count messages in the outbox, expected 2"

# Over SMTP with STARTTLS and AUTH to the test server, the password in a
# file only the user can read, as mailprofile.ini(5) shows.
certs=$work/certs
sh "$source_dir/tests/tools/make_test_ca.sh" "$certs" >/dev/null
chmod 755 "$certs"
chmod 644 "$certs/ca.pem"
spool=$work/spool
mkdir -p "$spool"
coproc SERVER { exec /usr/bin/python3 "$source_dir/tests/tools/smtp_server.py" \
  --dir "$spool" --starttls --cert "$certs/server.pem" --key "$certs/server.key" \
  --auth-user taro --auth-password 'pass word' --lifetime 120; }
server_pid=$SERVER_PID
read -r -t 30 word port <&"${SERVER[0]}" || fail "the test server did not start"
[[ $word == PORT ]] || fail "the test server said '$word $port'"
as_user -- sh -c 'umask 077; printf "%s\n" "pass word" >"$HOME/.config/tavrin/smtp-password"'
[[ $(stat -c %a "$home/.config/tavrin/smtp-password") == 600 ]] ||
  fail "the password file is not of mode 0600"
as_user -- sh -c "cat >\"\$HOME/.config/tavrin/mailprofile.ini\"" <<EOF
[Mail]
transport=smtp
from=山田 太郎 <taro@example.jp>
[SMTP]
url=smtp://localhost:$port
user=taro
password_command=cat ~/.config/tavrin/smtp-password
ca_file=$certs/ca.pem
EOF
status=0
err=$(as_user -- tavrin "$examples/hello.txt" 2>&1) || status=$?
[[ $status -eq 0 ]] || fail "the SMTP send exited $status: $err"
[[ -z $err ]] || fail "the SMTP send said: $err"
mails=$(ls "$spool"/*.eml 2>/dev/null | wc -l)
[[ $mails -eq 1 ]] || fail "$mails messages at the server, expected 1"
grep -q '^From: .*<taro@example.jp>' "$spool"/*.eml || fail "the mail lacks its From"
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=

# Settings mode without the window package: exit 78, one line naming the
# library it looked for.
status=0
err=$(as_user QT_QPA_PLATFORM=offscreen -- tavrin 2>&1) || status=$?
[[ $status -eq 78 ]] || fail "settings mode without the window exited $status"
[[ $err == "Tavrin: "* && $err == *"/usr/lib/tavrin/window/libtavrin-qt.so"* &&
   $err != *$'\n'* ]] || fail "settings mode without the window said '$err'"

# With the window package, the program finds its library; offscreen, the
# library's own probe then finds no display.
installed=(tavrin-window tavrin)
apt_get install --no-install-recommends "$window" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get install tavrin-window failed"; }
dpkg -L tavrin-window >>"$work/installed.list"
status=0
err=$(as_user QT_QPA_PLATFORM=offscreen -- tavrin 2>&1) || status=$?
[[ $status -eq 78 ]] || fail "settings mode with the window exited $status"
[[ $err == "Tavrin: "* && $err != *libtavrin-qt.so* ]] ||
  fail "settings mode with the window said '$err'"

# Purged, nothing is left: no file of either package, no enabled unit.
apt_get purge tavrin-window tavrin >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get purge failed"; }
installed=()
for p in tavrin tavrin-window; do
  ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed' ||
    fail "$p is still installed"
done
while read -r path; do
  [[ -d $path || ! -e $path ]] || fail "$path is left after the purge"
done <"$work/installed.list"
for link in /etc/systemd/user/default.target.wants/tavrin-flush.path \
            /etc/systemd/user/timers.target.wants/tavrin-flush.timer; do
  [[ ! -e $link && ! -L $link ]] || fail "$link is left after the purge"
done
echo "1 passed, 0 failed"
