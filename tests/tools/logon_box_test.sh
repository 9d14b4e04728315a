#!/usr/bin/env bash
# The real program's logon box on a desktop (run by with_openbox.sh under
# with_xvfb.sh), driven by xdotool, against the aiosmtpd test server with
# one account and GNOME Keyring on a bus of its own:
# - a wrong password, refused (535), brings the box back; the right one
#   with "パスワードを保存する" ticked sends and is kept in the keyring;
# - with the keyring locked, its own unlock prompt (gcr-prompter) asks for
#   the keyring's password, and the stored one signs on without the box;
# - cancel ends the sign-on: a message box, then 69, nothing sent.
#   logon_box_test.sh TAVRIN_BINARY
set -euo pipefail
tavrin=$1
tools=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
keyring_pid=
server_pid=
cleanup() {
  # Closing their standard input ends both helpers, each with its own
  # clean-up; only one that has not ended within 10 s is signalled.
  exec 7>&- 8>&- 2>/dev/null || true
  for p in $server_pid $keyring_pid; do
    for _ in $(seq 100); do
      kill -0 "$p" 2>/dev/null || break
      sleep 0.1
    done
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
export LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
unset QT_QPA_PLATFORM QT_SCALE_FACTOR LANGUAGE
right=r1ght-pw
wrong=wr0ng-pw
keyring_password=keyring-pw
failures=0
# fail, visible_window, window_named
source "$(dirname "${BASH_SOURCE[0]}")/window_wait.sh"

# Reads "WORD VALUE" from a file a helper writes, waiting at most 20 s.
first_line() {
  for _ in $(seq 200); do
    if [ -s "$1" ] && grep -q . "$1"; then
      head -1 "$1"
      return 0
    fi
    sleep 0.1
  done
}

# The keyring, with the display in its bus's environment so the bus can
# start gcr-prompter on it; it ends when descriptor 7 closes.
mkfifo "$work/keyring.in"
bash "$tools/test_keyring.sh" "$work/keyring" "$keyring_password" \
  <"$work/keyring.in" >"$work/keyring.out" 2>"$work/keyring.err" &
keyring_pid=$!
exec 7>"$work/keyring.in"
bus=$(first_line "$work/keyring.out")
bus=${bus#BUS }
if [ -z "$bus" ]; then
  cat "$work/keyring.err" >&2
  echo "logon_box_test: no keyring" >&2
  exit 1
fi

# The server: AUTH required, plain text to loopback; ends when 8 closes.
mkfifo "$work/server.in"
mkdir -p "$work/server"
/usr/bin/python3 "$tools/smtp_server.py" --dir "$work/server" \
  --auth-user taro --auth-password "$right" --lifetime 170 \
  <"$work/server.in" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
exec 8>"$work/server.in"
port=$(first_line "$work/server.out")
port=${port#PORT }
if [ -z "$port" ]; then
  cat "$work/server.err" >&2
  echo "logon_box_test: no server" >&2
  exit 1
fi

export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
mkdir -p "$HOME" "$XDG_CONFIG_HOME/tavrin"
printf '[Mail]\nfrom=taro@example.jp\ntransport=smtp\n[SMTP]\nurl=smtp://127.0.0.1:%s\nallow_plaintext=1\nuser=taro\ntimeout=10\n[Queue]\nenabled=0\n' \
  "$port" >"$XDG_CONFIG_HOME/tavrin/mailprofile.ini"
printf 'TO: hanako@example.jp\nSUB: ログオン\n本文\n' >"$work/mail.txt"

sent() { find "$work/server" -name '*.eml' | wc -l; }
stored() {
  DBUS_SESSION_BUS_ADDRESS=$bus secret-tool lookup host 127.0.0.1 \
    service smtp user taro 2>/dev/null || true
}

start() {
  # Bounded: a box that never goes is ended after 60 s.
  DBUS_SESSION_BUS_ADDRESS=$bus timeout -k 5 60 "$tavrin" "$work/mail.txt" \
    2>"$work/tavrin.err" &
  pid=$!
}

finish() {  # expected status
  status=0
  wait "$pid" || status=$?
  [ "$status" = "$1" ] || fail "$case: exit status $status, not $1: $(cat "$work/tavrin.err")"
}

type_into() {  # window text
  xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true
  xdotool type --delay 20 "$2"
}

case=wrong-then-right
start
box=$(window_named 'Tavrin - ログオン')
if [ -z "$box" ]; then
  fail "$case: no logon box"
else
  type_into "$box" "$wrong"
  xdotool key Return
  again=$(window_named 'Tavrin - ログオン' 200 "$box")
  if [ -z "$again" ]; then
    fail "$case: the box did not come back after the refusal"
  else
    type_into "$again" "$right"
    xdotool key Tab space Return  # tick パスワードを保存する, then OK
  fi
fi
finish 0
[ "$(sent)" = 1 ] || fail "$case: $(sent) messages arrived, not 1"
[ "$(stored)" = "$right" ] || fail "$case: keyring holds '$(stored)'"

case=locked-keyring
DBUS_SESSION_BUS_ADDRESS=$bus dbus-send --session --print-reply \
  --dest=org.freedesktop.secrets /org/freedesktop/secrets \
  org.freedesktop.Secret.Service.Lock \
  array:objpath:/org/freedesktop/secrets/collection/login >/dev/null
# (secret-tool would ask to unlock it: the property is read instead.)
DBUS_SESSION_BUS_ADDRESS=$bus dbus-send --session --print-reply \
  --dest=org.freedesktop.secrets /org/freedesktop/secrets/collection/login \
  org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection \
  string:Locked | grep -q 'boolean true' || fail "$case: the keyring did not lock"
start
prompt=
for _ in $(seq 200); do
  prompt=$(xdotool search --onlyvisible --class gcr-prompter 2>/dev/null | head -1 || true)
  [ -n "$prompt" ] && break
  sleep 0.1
done
if [ -z "$prompt" ]; then
  fail "$case: no unlock prompt"
else
  sleep 0.5  # the prompt takes its keyboard focus once shown
  type_into "$prompt" "$keyring_password"
  xdotool key Return
fi
finish 0
[ "$(sent)" = 2 ] || fail "$case: $(sent) messages arrived, not 2"
[ -z "$(visible_window 'Tavrin - ログオン')" ] || fail "$case: a logon box"

case=cancel
DBUS_SESSION_BUS_ADDRESS=$bus secret-tool clear host 127.0.0.1 service smtp \
  user taro
start
box=$(window_named 'Tavrin - ログオン')
if [ -z "$box" ]; then
  fail "$case: no logon box"
else
  xdotool windowactivate --sync "$box" >/dev/null 2>&1 || true
  xdotool key Escape
  report=$(window_named Tavrin)
  if [ -z "$report" ]; then
    fail "$case: no message box"
  else
    xdotool windowactivate --sync "$report" >/dev/null 2>&1 || true
    xdotool key Return
  fi
fi
finish 69
[ "$(sent)" = 2 ] || fail "$case: something was sent"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "logon_box_test: all cases passed"
