#!/usr/bin/env bash
# Mail left waiting, told where a desktop user looks (run by with_openbox.sh
# under with_xvfb.sh): a send from the desktop whose server is down shows
# one information box titled "Tavrin" after its sends (however many
# messages wait), OK ends the run with 0, and standard error holds the same
# text, honest that nothing is scheduled (this test's home enables no
# units); a send with transport=outbox shows its box too; a send that went
# out shows none.
#   waiting_box_test.sh TAVRIN_BINARY
set -euo pipefail
tavrin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
unset QT_QPA_PLATFORM QT_SCALE_FACTOR LANGUAGE
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data \
  XDG_STATE_HOME=$work/state
mkdir -p "$HOME" "$XDG_CONFIG_HOME/tavrin"
failures=0
# fail, visible_window, window_named
source "$(dirname "${BASH_SOURCE[0]}")/window_wait.sh"

closed_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'TO: a@example.jp; b@example.jp\nSUB: 箱のテスト\n本文です。\n' >"$work/mail.txt"

# Runs a send of $work/mail.txt with the profile $2 in the background; when
# $3 is "box", waits for the one information box, presses OK on it, and
# makes sure no second box comes.
send() {
  local label=$1 profile=$2 want=$3 status=0
  printf '%b' "$profile" >"$XDG_CONFIG_HOME/tavrin/mailprofile.ini"
  timeout -k 5 60 "$tavrin" "$work/mail.txt" /e 2>"$work/$label.err" &
  local pid=$!
  if [ "$want" = box ]; then
    local box
    box=$(window_named Tavrin 200)
    if [ -z "$box" ]; then
      fail "$label: no information box"
    else
      xdotool windowactivate --sync "$box" >/dev/null 2>&1 || true
      xdotool key Return
      if [ -n "$(window_named Tavrin 20)" ]; then
        fail "$label: a second box"
        xdotool key Return
      fi
    fi
  elif [ -n "$(window_named Tavrin 30)" ]; then
    fail "$label: a box for a send that went out"
    xdotool key Return
  fi
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "$label: exit status $status: $(cat "$work/$label.err")"
}

send down "[Mail]\ntransport=smtp\nfrom=taro@example.jp\n[SMTP]\nurl=smtp://127.0.0.1:$closed_port\nallow_plaintext=1\n" box
grep -q '2 通のメールをすぐには送信できなかったため' "$work/down.err" ||
  fail "down: standard error does not say how many wait: $(cat "$work/down.err")"
grep -q 'このままでは送信されません。tavrin --flush を実行するか' "$work/down.err" ||
  fail "down: standard error does not say that nothing is scheduled: $(cat "$work/down.err")"
grep -q '接続できません' "$work/down.err" ||
  fail "down: standard error does not say why: $(cat "$work/down.err")"

send outbox "[Mail]\nfrom=taro@example.jp\n" box
grep -q '2 通のメールを送信箱' "$work/outbox.err" ||
  fail "outbox: standard error does not say they wait: $(cat "$work/outbox.err")"

printf '#!/bin/sh\ncat >/dev/null\n' >"$work/sendmail"
chmod 755 "$work/sendmail"
send sent "[Mail]\ntransport=sendmail\nfrom=taro@example.jp\n[Sendmail]\nprogram=$work/sendmail\n" none

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "waiting_box_test: all cases passed"
