#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Tavrin need.
# Safe to run again; uses sudo when not run as root.
set -euo pipefail

packages=(
  # build
  g++ cmake make pkgconf clang-format
  qt6-base-dev libgl-dev libfontconfig-dev libxcb1-dev
  libgmime-3.0-dev libglib2.0-dev
  libgnutls28-dev libgsasl-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine
  python3 python3-aiosmtpd openssl msmtp
  # a mail reader that reads the outbox back (s-nail in batch mode)
  s-nail
  # Postfix's smtp-sink, the PIPELINING server of the SMTP tests; curl is a
  # peer in the SMTP benchmark
  postfix curl
  systemd  # systemd-analyze verify of the user units
  # the keyring tests: a session bus, GNOME Keyring as the Secret Service
  # (with gcr-prompter, its unlock prompt) and secret-tool to store and
  # read back; test tools only, the program speaks D-Bus through GLib
  dbus-daemon dbus-bin gnome-keyring gcr libsecret-tools
  xvfb xauth
  # the window tests: a real window manager and the tools that read its
  # windows, and the fonts a common desktop has side by side
  openbox fluxbox x11-utils xdotool
  fonts-noto-cjk fonts-droid-fallback
  # the other Japanese faces the window is drawn in (VL, Takao), the gtk3
  # platform theme (Adwaita:dark), and the accessibility bus with a client
  # that reads it (the AT-SPI test)
  fonts-vlgothic fonts-takao-gothic qt6-gtk-platformtheme
  at-spi2-core dbus python3-pyatspi gir1.2-atspi-2.0
  # fuzzing (libFuzzer)
  clang libclang-rt-14-dev
  # the Debian packages: dpkg-buildpackage with debhelper (debian/), lintian
  # and hardening-check (devscripts) on what it built, man for the manual
  # pages' warnings
  build-essential dpkg-dev debhelper devscripts lintian man-db
  # a Japanese font for the window and the message box, and Qt's own
  # Japanese texts (buttons, the file dialog)
  fonts-ipafont-gothic fontconfig qt6-translations-l10n
  # locales for the character set tests
  locales
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # Postfix is there for its smtp-sink only: it must not ask for, or set up,
  # a mail system.
  echo "postfix postfix/main_mailer_type select No configuration" |
    "${sudo_cmd[@]}" debconf-set-selections
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The character set tests run under a UTF-8 and a Shift_JIS (CP932) locale.
need_locales=()
locale -a 2>/dev/null | grep -qi '^ja_JP\.utf-\?8$' || need_locales+=("ja_JP.UTF-8 UTF-8")
locale -a 2>/dev/null | grep -qi '^ja_JP\.sjis$' || need_locales+=("ja_JP.SJIS SHIFT_JIS")
locale -a 2>/dev/null | grep -qi '^ja_JP\.eucjp$' || need_locales+=("ja_JP.EUC-JP EUC-JP")
if [ "${#need_locales[@]}" -gt 0 ]; then
  for l in "${need_locales[@]}"; do
    grep -qxF "$l" /etc/locale.gen 2>/dev/null ||
      echo "$l" | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  done
  "${sudo_cmd[@]}" locale-gen >/dev/null
fi
